#pragma once

#include "downloader/worker/CGeneralDownloader.h"
#include "downloader/worker/TSessionSlot.h"

#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{

class CFtpClientSession;

// The worker for ftp URLs. Every attempt connects and logs in afresh
// (LoginImpl), asks for the segment's first byte with "REST" when the layout
// allows restarting and retrieves the file in binary type over a passive
// data connection (OpenStream); the transfer loop stops at the segment's end
// and CloseStream drops both connections without waiting for the server.
// A server that refuses the restart fails the attempt (retried); the file's
// beginning is never written at a later offset.
//
// Destruction posts Quit, interrupts the connection and waits for the thread.
class CFtpDownloader : public CGeneralDownloader
{
public:
    CFtpDownloader();
    ~CFtpDownloader() override;

    // Connects and logs in. kLoginRefused "Failed to login" (retried) when the
    // server refuses the account; kFtpServiceNotAvailable when it answers 421 (no more
    // connections: a refusal, see IsRefusal); kConnectionFailed when it cannot be reached; state
    // Completed (no connection) when the whole layout is already written.
    common::CResult LoginImpl() override;
    // State Stopped (with its event) unless the worker is Completed.
    common::CResult FinishImpl() override;
    // Starts the retrieval at offset: "REST offset" first when the layout
    // allows restarting. kConnectionFailed when the server refuses the restart at a
    // non-zero offset, when a non-zero offset is asked without restarting, or
    // when the retrieval cannot start. kRemoteFileChanged (not retried) when
    // the storage has an MDTM time and the server now answers another.
    common::CResult OpenStream(std::istream*& stream, int64_t offset) override;
    // A transfer of unknown length must end with the server's 226 (or 250);
    // kConnectionFailed for a 426, another reply or none.
    common::CResult ConfirmEnd(bool streamEnded) override;
    void CloseStream() override;

protected:
    bool CanOpenAtOffset() const override;
    void InterruptConnection() override;

private:
    // Replaced by the worker thread, interrupted by InterruptConnection.
    TSessionSlot<CFtpClientSession> m_session;
};

} // namespace downloader
