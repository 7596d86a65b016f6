// The resident mode (module vozarudu): one process serves FastCGI requests one after the other,
// each as the CGI program would serve it, and keeps the servers' sessions between them.
//
// The mode is chosen when standard input is a listening socket (the FastCGI convention of web
// servers that start the program themselves, of spawn-fcgi and of systemd socket activation) or
// by the option --fastcgi=unix:PATH or --fastcgi=HOST:PORT. Settings of the process, read once
// from its environment when it starts:
//   VOZARUDU_SESSION_IDLE   seconds a kept session may stay unused before it is signed off,
//                           0 to 3600, default 30; 0 keeps no session
//   VOZARUDU_MAX_REQUESTS   requests served before the process signs off its sessions and
//                           exits (the web server starts a new one), 1 to 100000000, default
//                           10000
// SIGTERM, SIGINT and SIGHUP end the process after the request it is answering, if any.
#pragma once

#include <functional>

#include <fcgiapp.h>

// What the command line asks for.
enum class ResidentChoice { kCgi, kResident, kRefused };

// kResident with `*listenFd` the socket to accept on: standard input when it is a listening
// socket, else the one made for --fastcgi=... (the only argument then). kRefused after a line on
// standard error for an option that cannot be used (a bad address, a socket that cannot be
// made). kCgi otherwise.
ResidentChoice residentChoice(int argc, char** argv, int* listenFd);

// Serves requests on `listenFd` until told to stop or the request limit is reached, each with
// `serve` (which returns what would have been the CGI program's exit status). Returns the
// process's exit status.
int runResident(int listenFd, const std::function<int()>& serve);

// One request on an accepted connection `fd`, read by libfcgi (its role, parameters and the
// start of its input): true with `request` ready; false when the connection did not carry a
// request (closed then). FCGX_Init must have run.
bool readFastCgiRequest(FCGX_Request& request, int fd);

// Sends the response to `request`'s output stream and reads the POST body from its input stream
// (null: standard output and input again).
void bindFastCgiRequestIo(FCGX_Request* request);
