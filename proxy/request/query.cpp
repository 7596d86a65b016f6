// The name/value list of a request: cutting the query text into pairs, finding pairs and
// releasing them (module vozarudu).
//
// The list does not copy: every name and (unless valueOwned) every value points into the one
// text that parseQuery was given, and the first node's name is the start of that text.
// Ownership: the text and owned values come from std::malloc and go back with std::free; the
// nodes come from new (std::nothrow) and go back with delete.
#include "request/query.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/trace.h"

static constexpr const char* kTraceModule = "vozarudu";

namespace {

// Decodes one form field in place as browsers encode it, in a single pass: "+" is a blank and
// "%XX" the byte XX, so an escaped "+" (%2B) stays a plus sign. A "%" without two hexadecimal
// digits after it is kept as it is.
char* formDecode(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in == '+') {
      *out++ = ' ';
    } else if (*in == '%' && hexDigitValue(in[1]) >= 0 && hexDigitValue(in[2]) >= 0) {
      *out++ = static_cast<char>(hexDigitValue(in[1]) * 16 + hexDigitValue(in[2]));
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
  return text;
}

// True when `name` begins with `keyword`, without regard to case; the name is percent- and
// plus-decoded first when `decode` is set, so that an escaped letter does not hide it.
bool nameStartsWith(std::string_view name, std::string_view keyword, bool decode) {
  std::string text(name.substr(0, 3 * keyword.size()));
  if (decode) text.resize(std::strlen(formDecode(text.data())));
  return startsWithIgnoreCase(text, keyword);
}

// True for a pair that carries the proxy password (the setup form's PSWD field, whose name is
// matched by its first four letters like the other setup fields). Names of a text that is still
// encoded are decoded for the test.
bool isPasswordName(std::string_view name, bool encoded = true) {
  return nameStartsWith(name, kPasswordFieldName, encoded);
}

// The query as traced: the value of every password pair is written as "*****".
std::string maskedQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && isPasswordName(piece.substr(0, eq))) {
      out.append(piece.substr(0, eq + 1)).append("*****");
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    text.remove_prefix(amp + 1);
  }
  return out;
}

// True when a piece of `text` (cut at every "&", the name ending at the piece's first "=") has
// a name that begins with `keyword`, without regard to case; with `encoded` the names are
// decoded for the test.
bool holdsPairNamed(std::string_view text, std::string_view keyword, bool encoded) {
  while (true) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const std::string_view name = piece.substr(0, piece.find('='));
    if (nameStartsWith(name, keyword, encoded)) return true;
    if (amp == std::string_view::npos) return false;
    text.remove_prefix(amp + 1);
  }
}

// Releases the nodes from `first` on, and the values they own; not the text.
void releaseNodes(QueryPair* first) {
  while (first != nullptr) {
    QueryPair* next = first->next;
    if (first->valueOwned == 1) std::free(first->value);
    delete first;
    first = next;
  }
}

// Cuts the text into pairs; with `decodeEach` every name and value is decoded after the cut.
QueryPair* cutPairs(char* text, bool decodeEach) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  if (debug != nullptr) VZ_TRACE("args are (%s)\n", traceSafe(maskedQuery(text)).c_str());

  // Every "&" ends a piece, so "&&" and a leading or trailing "&" give empty pieces. Pieces
  // after the table is full are cut off like the others but get no node: the relays only look
  // pairs up by name, and the POST relay forwards the form data from its own copy of the body.
  std::array<char*, kMaxQueryPieces> pieces{};
  std::size_t count = 0;
  pieces[count++] = text;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p != '&') continue;
    *p = '\0';
    if (count < kMaxQueryPieces) pieces[count++] = p + 1;
  }

  QueryPair* head = nullptr;
  QueryPair* tail = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    auto* node = new (std::nothrow) QueryPair{};
    if (node == nullptr) {
      // Hand back everything made so far, the text included, rather than leaving it behind;
      // the caller answers (errno says why there is no list).
      releaseNodes(head);
      std::free(text);
      errno = ENOMEM;
      return nullptr;
    }
    node->name = pieces[i];
    char* eq = std::strchr(node->name, '=');
    if (eq != nullptr) {
      *eq = '\0';
      node->value = eq + 1;
      if (decodeEach) formDecode(node->value);
    }
    if (decodeEach) formDecode(node->name);
    if (eq != nullptr) {
      VZ_TRACE("name = (%s) value = (%s)\n", traceSafe(node->name).c_str(),
               isPasswordName(node->name, false) ? "*****" : traceSafe(node->value).c_str());
    }
    StrUpper(node->name);
    if (tail == nullptr) {
      head = node;
    } else {
      tail->next = node;
    }
    tail = node;
  }
  return head;
}

}  // namespace

QueryPair* parseQuery(char* text) { return cutPairs(text, false); }

QueryPair* parseFormQuery(char* text) { return cutPairs(text, true); }

bool isProxyFormQuery(std::string_view text) { return holdsPairNamed(text, "SETUP", true); }

bool isSetupFormBody(std::string_view text) {
  return holdsPairNamed(text, "SETUP", true) && !holdsPairNamed(text, "SERVER", true);
}

bool holdsSetupPair(std::string_view decodedText) {
  return holdsPairNamed(decodedText, "SETUP", false);
}

QueryPair* findServerPair(QueryPair* list) {
  for (QueryPair* p = list; p != nullptr; p = p->next) {
    if (std::strncmp(p->name, "SERVER", 6) == 0) return p;
  }
  return nullptr;
}

QueryPair* findUrlPair(QueryPair* list) {
  for (QueryPair* p = list; p != nullptr; p = p->next) {
    if (std::strcmp(p->name, "URL") == 0) return p->value != nullptr ? p : nullptr;
  }
  return nullptr;
}

void cleanupList(QueryPair** list) {
  if (list == nullptr || *list == nullptr) return;
  // The first name is the start of the parsed text.
  std::free((*list)->name);
  releaseNodes(*list);
}
