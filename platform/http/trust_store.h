// The certificates that HTTPS connections trust: the system's CA bundle plus the
// machine's own CA file, "<machine>/certificates/ca.pem" (PEM, any number of
// certificates), so that a machine can trust a local backend's CA without the host's
// store being touched.
#pragma once

#include <string>

namespace kvn::platform {

// Host path of the machine's CA file (its folder is created on demand), for tests and
// the demo, which hand it to a backend as the user.
std::string machine_ca_file();

// Adds the machine's CA file to an OpenSSL SSL_CTX's store; false when the file
// exists but can't be read as PEM certificates (a missing file is no error). The file is
// read only as a regular file of the machine's certificates/ folder reached without a
// link: a link at the folder or the file, a FIFO or device there, or a file larger than
// 8 MiB also gives false, with nothing added. A certificates/ folder another account
// made (machine::owned_by_machine) is taken as no file: nothing added, true, so that
// the account can't stop the machine's HTTPS by making the folder.
bool add_machine_trust(void* ssl_ctx);

}  // namespace kvn::platform
