// A server address as requests and settings name it, taken apart and written again (module
// vozarudu). The one parser and the one formatter of "host:port" in the front end.
#pragma once

#include <span>
#include <string>

// A server target taken apart: "[anything//]host:port[/anything]", where whatever stands before
// the first "//" (normally a scheme) is dropped and an IPv6 host is written in brackets.
struct ServerTarget {
  char* host = nullptr;     // in the target text, ended where its ":" was
  char* port = nullptr;     // in the target text: the port from its first digit, as written (a
                            // path may follow it)
  char portDigits[8] = "";  // the port's digits alone
  int portNumber = 0;       // 1 to 65535 once the target was taken apart
};

// What splitServerTarget found wrong.
inline constexpr int kTargetNoPort = 1;   // no ":" after the host: there is no default port
inline constexpr int kTargetBadPort = 2;  // the port is not 1 to 65535 in digits, with blanks
                                          // around it and then the end or a "/" (a number
                                          // outside the range would otherwise be cut to 16 bits
                                          // and reach another port)

// Takes `target` (writable, already decoded) apart in place: its first ":" after the host (the
// one after the closing bracket of an IPv6 host) becomes the end of the host. Returns 0 with
// `*out` filled; kTargetNoPort with out->host set; kTargetBadPort with out->host and out->port
// set. Traces what it drops and what it refuses.
int splitServerTarget(char* target, ServerTarget* out);

// "host:port", with a literal IPv6 address (not in brackets yet) put in brackets so that the text
// reads back as the same server. Any other host, one with a scheme and a colon such as
// "http://host" included, is written as it stands, which the target's "//" rule reads back.
std::string serverAddressText(const char* host, const char* port);

// The same into a fixed field, cut to fit.
void formatServerAddress(std::span<char> out, const char* host, const char* port);

// True when two hosts and ports name the same server as a request or setting writes it: the
// hosts without regard to ASCII case, to the brackets of an IPv6 address and to whatever stands
// up to a "//"; the ports by their number (the digits after any blanks). A port that is no port
// matches nothing.
bool sameServer(const char* hostA, const char* portA, const char* hostB, const char* portB);
