// The one holder of a secret (a password, a password key, a challenge, a deciphered block): the
// value starts zeroed and is wiped, in a way the compiler may not drop, however its scope ends.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>

#include "base/bounded_copy.h"

template <typename T>
class Wiped {
  static_assert(std::is_trivially_copyable_v<T>, "a secret is plain bytes");

 public:
  Wiped() { std::memset(&value_, 0, sizeof value_); }
  ~Wiped() { secureZero(&value_, sizeof value_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;
};

// A text that may hold a secret (a relayed form's fields, a request line carrying them): wiped
// when it goes.
class WipedString {
 public:
  WipedString() = default;
  ~WipedString() { secureZero(text_.data(), text_.size()); }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  std::string& text() { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};
