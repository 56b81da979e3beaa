// The path of a request as a server reads it, for the rules that judge a request by its URL:
// a server picks its page by the decoded path with its dot segments resolved, so a rule that
// compared the path as it was written could be passed by writing it another way
// ("/%66orbidden", "/x/../forbidden"). Only what the rules compare is changed: the request goes
// to its server as the client wrote it.
//
//   NormalisedRequestPath("/a/%2E%2E/b%2fc//d")  -> "/b/c/d"
#pragma once

#include <string>

// Every "%hh" decoded ("+" stays "+"; a "%" without two hex digits after it stays as it is),
// then, in the decoded text, every "." segment dropped, every ".." segment taken away with the
// segment before it (none above the root), and runs of "/" made one. A path that ends in "/",
// "/." or "/.." ends in "/"; an empty path stays empty.
std::string NormalisedRequestPath(const std::string& path);
