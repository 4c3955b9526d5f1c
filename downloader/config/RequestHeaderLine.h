#pragma once

#include <string>

namespace downloader
{

// Reads a user's "Name: value" line, a header for every request of a download.
// The name comes back in the usual capitalisation ("x-api-key" -> "X-Api-Key")
// so that the engine's rules for Cookie and Authorization see it whatever the
// user typed; blanks around the value are dropped. false, with the reason, for
// a line without a colon, a name that is not an HTTP token, a CR, LF or NUL
// anywhere (a second request could be smuggled in), or a header the engine
// sets itself and must not be given: Host (names the URL's server), Range and
// If-Range (each segment asks for its own bytes), Content-Length,
// Transfer-Encoding, Connection, Keep-Alive and Upgrade (the message's framing
// and the connection's reuse), Accept-Encoding (offsets count the stored bytes,
// never an encoding's), Proxy-Authorization and Proxy-Connection (belong to the
// proxy URL and would reach the server inside a tunnel).
bool ParseRequestHeaderLine(const std::string& line, std::string& name, std::string& value,
                            std::string& error);

} // namespace downloader
