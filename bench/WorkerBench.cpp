// One worker fetches one URL as a single segment into a data file, the way a
// download task would; prints the time from start to the last byte on disk.
//
// usage: pelorin_worker_bench <url> <file size> <output folder>

#include "common/TextConversion.h"
#include "downloader/config/CConfig.h"
#include "downloader/worker/CInfo.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/worker/IDownloadListener.h"
#include "downloader/storage/IFileWriterListener.h"
#include "downloader/worker/WorkerState.h"
#include "downloader/worker/CHttpDownloader.h"

#include <Poco/Event.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

class EndListener : public downloader::IDownloadListener
{
public:
    void OnComplete(downloader::CDownloader*) override { ended.set(); }
    void OnError(downloader::CDownloader* worker, std::shared_ptr<common::CResult>) override
    {
        if (worker->GetStateCode() == downloader::Failed)
            ended.set();
    }
    void OnStateChange(downloader::CDownloader*, int32_t) override {}
    void OnForbidden(downloader::CDownloader*, std::shared_ptr<common::CResult>) override { ended.set(); }

    Poco::Event ended;
};

class QuietWriterListener : public downloader::IFileWriterListener
{
public:
    void ReleaseObject(downloader::IReleasable*) override {}
    void OnWriterStopped() override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s <url> <file size> <output folder>\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int64_t size = std::stoll(argv[2]);
    const std::filesystem::path data = std::filesystem::path(argv[3]) / "worker.bin";
    try
    {
        std::ofstream(data).close();
        std::filesystem::resize_file(data, static_cast<uintmax_t>(size));
        auto layout = downloader::CreateSegmentHeader(data.wstring(), 0);
        if (layout->Create(true, 0, 1, size) != 0)
        {
            std::fprintf(stderr, "cannot create the segment header\n");
            return 1;
        }
        QuietWriterListener writerListener;
        auto writer = std::make_shared<downloader::CFileWriter>(data.wstring(), size);
        writer->SetListener(&writerListener);

        downloader::ConfigPtr config(new downloader::CConfig());
        config->SetMaxRetries(0);
        config->SetNetworkTimeout(30000);
        EndListener listener;
        downloader::CInfo info;
        info.SetUrl(common::ToWide(url));
        info.SetConfig(config);
        info.SetSegment(layout->GetSegments().at(0));
        info.listener = &listener;

        const auto begin = std::chrono::steady_clock::now();
        auto worker = std::make_shared<downloader::CHttpDownloader>();
        worker->Start(writer);
        worker->DownloadPart(info);
        listener.ended.wait();
        Poco::Event written;
        writer->Finish(&written);
        written.wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

        const bool complete = layout->GetSegments().at(0)->IsComplete();
        worker.reset();
        writer.reset();
        layout->Close();
        if (!complete)
        {
            std::fprintf(stderr, "worker: the segment is not complete\n");
            return 1;
        }
        std::printf("%.3f\n", seconds);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "worker: %s\n", e.what());
        return 1;
    }
}
