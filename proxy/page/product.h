// The product identity (module vozarudu): the name and version the pages show, read from
// "prodname.txt" in the working directory, and the one-line notice of their footers.
#pragma once

inline constexpr int kProductTextSize = 256;

struct ProductIdentity {
  char name[kProductTextSize] = "";     // productName
  char version[kProductTextSize] = "";  // productVer
  int fileErrno = 0;  // errno of a product file that is there but could not be read, else 0
};

// The identity the request uses: the one bound by the request context, or one of the process's
// own where none is bound (tests of single pages).
ProductIdentity& productIdentity();
void bindProductIdentity(ProductIdentity* identity);

// The product's name and version, as the pages print them.
const char* productName();
const char* productVer();

// The one-line product notice shown in the footer of the proxy's own pages.
extern const char* const kCopyrightNotice;

// Fills the name and version from "prodname.txt" in the working directory: lines
// "product.name=..." and "product.ver...=..." ("#" starts a comment line; a later line wins; a
// tag without "=" gives the default). A missing file gives "vozarudu" and "1.0". Lines are read
// in 256-byte pieces: a longer line is cut.
void setupProdName();

// When "prodname.txt" is there but could not be read (a directory, a FIFO, a read error), writes
// the error page (500) and returns true; the request then ends. False otherwise.
bool reportProductFileError();
