#include "identity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stack.hpp"

namespace tessera::rns {
namespace {

[[noreturn]] void raise_os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw nb::python_error();
}

// Creates `dir` and its missing parents, each new one private to the user.
void make_private_dirs(const std::string& dir) {
    if (dir.empty()) return;  // a bare file name lives in the current directory
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            raise_os_error(dir);
        }
        return;
    }
    std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) make_private_dirs(dir.substr(0, slash));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(dir);
}

}  // namespace

std::string default_identity_path() {
    nb::object expanduser = nb::module_::import_("os.path").attr("expanduser");
    nb::object join = nb::module_::import_("os.path").attr("join");
    return nb::cast<std::string>(join(expanduser("~"), ".tessera", "identity"));
}

std::string identity_path_or_default(nb::handle identity_path) {
    if (!identity_path.is_none() && nb::cast<bool>(nb::bool_(identity_path))) return nb::cast<std::string>(identity_path);
    return default_identity_path();
}

nb::object load_or_create_identity(const std::string& path, const std::function<void(nb::handle)>& on_created) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        // Whatever is there is someone's: a file that cannot be read or is
        // no identity is reported, never replaced.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) raise_os_error(path);
        ::close(fd);
        nb::object loaded = identity_from_file(path);
        if (!loaded.is_none()) return loaded;
        nb::object error = nb::module_::import_("builtins").attr("ValueError")(path + " is not a Reticulum identity file");
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        throw nb::python_error();
    }
    nb::object identity = new_identity();
    if (on_created) on_created(identity);
    std::size_t slash = path.find_last_of('/');
    make_private_dirs(slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash));
    // The file holds a private key: create it private before the stack writes it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) raise_os_error(path);
    ::fchmod(fd, 0600);
    ::close(fd);
    identity_to_file(identity, path);
    return identity;
}

}  // namespace tessera::rns
