// The request body of a POST (module vozarudu): where it comes from and how it is read.
#pragma once

#include <cstddef>

// Reads up to `length` bytes of the request body into `body`. A body that ends early ends where
// the input ended. False when the input stalled past the idle timeout or the request's deadline
// (a browser or web server that holds the input open without sending the rest); the wait that
// ran out is recorded as every wait of the request is (net/io_wait.h).
bool readRequestBody(char* body, std::size_t length);

// Where the body comes from: a function that reads it as readRequestBody says. The resident mode
// reads the request's FastCGI stream; null: standard input.
using RequestBodyReader = bool (*)(void* arg, char* body, std::size_t length);
void bindRequestBodyReader(RequestBodyReader reader, void* arg);
