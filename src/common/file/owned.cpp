// The one test of a file of the user's own.

#include <unistd.h>

#include "common/file.h"

namespace common::file {

Owned owned_regular(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Owned::NotRegular;
  if (st.st_uid != ::geteuid()) return Owned::OtherUser;
  return Owned::Yes;
}

}  // namespace common::file
