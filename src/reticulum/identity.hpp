// The identity file that server and client keep (default ~/.tessera/identity).
#pragma once

#include <functional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/string.h>

namespace tessera::rns {

namespace nb = nanobind;

std::string default_identity_path();

// The identity_path argument when it is a non-empty text, else the default.
std::string identity_path_or_default(nb::handle identity_path);

// Loads the identity at `path`. A file there that cannot be loaded as an
// identity is left as it is: ValueError "<path> is not a Reticulum identity
// file" (OSError when it cannot be opened for reading). When there is no
// file, creates a new identity, hands it to `on_created` (before anything touches the disk),
// creates the missing directories (mode 0700) and saves it (mode 0600).
nb::object load_or_create_identity(const std::string& path,
                                   const std::function<void(nb::handle)>& on_created = {});

}  // namespace tessera::rns
