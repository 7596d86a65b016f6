// The environment of a resident process's request (module vozarudu): the program reads its
// settings and the request's CGI variables with getenv, so each FastCGI request gets an
// environment of its own: the request's parameters, and where a name is not among them, the
// process's environment as it was when the process started.
//
// Variables that describe a request (REQUEST_METHOD, QUERY_STRING, REMOTE_USER, HTTP_* and the
// like) never come from the process's environment: a request without REMOTE_USER must not act
// as a user the process was started with.
#pragma once

#include <string>
#include <vector>

class RequestEnvironment {
 public:
  // Remembers the process's environment as it is now.
  RequestEnvironment();
  RequestEnvironment(const RequestEnvironment&) = delete;
  RequestEnvironment& operator=(const RequestEnvironment&) = delete;
  // Puts the process's environment back.
  ~RequestEnvironment();

  // Makes the environment `params` (NAME=value strings, ended by a null; copied) over the
  // process's environment.
  void begin(char** params);
  // Back to the process's environment; the request's strings are wiped (they may hold a
  // password of a relayed form) and released.
  void end();

 private:
  void install(const std::vector<std::string>& strings);

  std::vector<std::string> process_;  // the process's own, request variables left out
  std::vector<std::string> merged_;   // the request's parameters, then the rest of process_
  std::vector<char*> pointers_;
  char** original_;
};

// True for the names that describe one request and never come from the process's environment.
bool isRequestVariable(const std::string& name);
