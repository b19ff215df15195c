// Registering devices in bulk from CSV lines "serial,password" or "serial,pbkdf2-sha256$...".
#pragma once
#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "store/store.h"

namespace qrv::server {

struct ImportReport {
  size_t hashed = 0;  // lines with a password, hashed here
  size_t stored = 0;  // lines with a stored hash, taken as given
  // "line N: reason" for every line refused; never the line's text, which may hold a password.
  std::vector<std::string> rejected;
  std::string error;  // the store failed: lines from the failed batch on were not registered
};

// Lines are read in batches; each batch is hashed on `threads` threads and put in one
// transaction. Empty lines and lines starting with '#' are skipped; a serial given twice takes
// its last line. A first line "serial,password,group" makes the text after each line's last comma
// the device's group (empty: none); without it the password is everything after the first comma.
ImportReport ImportDevices(Store& store, std::istream& csv, unsigned threads);

}  // namespace qrv::server
