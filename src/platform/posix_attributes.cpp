// A replaced file's attributes on POSIX systems, as cp keeps them: owner,
// group and mode, POSIX ACLs and extended attributes, or, for a new file,
// what its folder's default ACL gives.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix_shared.h"

using namespace posix;  // NOLINT(google-build-using-namespace): this family's shared parts

namespace {

// POSIX ACLs as the kernel stores them in system.posix_acl_*: a 4-byte
// version, then entries of a 2-byte tag, 2-byte permissions, 4-byte id.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";

constexpr const char* DEFAULT_ACL = "system.posix_acl_default";

constexpr std::size_t ACL_HEADER_SIZE = 4;

constexpr std::size_t ACL_ENTRY_SIZE = 8;

constexpr unsigned ACL_TAG_USER_OBJ = 0x01;

constexpr unsigned ACL_TAG_GROUP_OBJ = 0x04;

constexpr unsigned ACL_TAG_MASK = 0x10;

constexpr unsigned ACL_TAG_OTHER = 0x20;

// An extended attribute's value, or false when it has none (or the file
// system keeps none).
bool read_attribute(int fd, const char* name, std::string& value) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            return false;
        }
        value.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
    return false;
}

// The attributes remembered, on the new file. An ACL that cannot be set
// fails the output: without it, the file could grant more than it should.
int give_attributes(int fd, const OutputFile& output) {
    if (!output.acl.empty() &&
        fsetxattr(fd, ACCESS_ACL, output.acl.data(), output.acl.size(), 0) != 0) {
        return errno;
    }
    std::size_t value_at = 0;
    for (std::size_t at = 0; at < output.attribute_names.size();) {
        const char* name = output.attribute_names.c_str() + at;
        at += std::strlen(name) + 1;
        std::uint32_t length = 0;
        std::memcpy(&length, output.attribute_values.data() + value_at, sizeof length);
        value_at += sizeof length;
        // User attributes are kept where the file system takes them.
        ignore_failure(fsetxattr(fd, name, output.attribute_values.data() + value_at, length, 0));
        value_at += length;
    }
    return 0;
}

}  // namespace

namespace posix {

std::string inherited_acl(int folder) {
    std::string acl;
    if (!read_attribute(folder, DEFAULT_ACL, acl) || acl.size() < ACL_HEADER_SIZE ||
        (acl.size() - ACL_HEADER_SIZE) % ACL_ENTRY_SIZE != 0) {
        return {};
    }
    const auto tag_at = [&acl](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
    };
    bool has_mask = false;
    for (std::size_t at = ACL_HEADER_SIZE; at < acl.size(); at += ACL_ENTRY_SIZE) {
        has_mask = has_mask || tag_at(at) == ACL_TAG_MASK;
    }
    constexpr unsigned READ_WRITE = 6;  // 0666: no execute bit for any class
    for (std::size_t at = ACL_HEADER_SIZE; at < acl.size(); at += ACL_ENTRY_SIZE) {
        const unsigned tag = tag_at(at);
        if (tag == ACL_TAG_USER_OBJ || tag == ACL_TAG_OTHER ||
            tag == (has_mask ? ACL_TAG_MASK : ACL_TAG_GROUP_OBJ)) {
            acl[at + 2] = static_cast<char>(static_cast<unsigned char>(acl[at + 2]) & READ_WRITE);
        }
    }
    return acl;
}

void remember_attributes(int fd, OutputFile& output) {
    read_attribute(fd, ACCESS_ACL, output.acl);
    std::string names(256, '\0');
    ssize_t size = flistxattr(fd, names.data(), names.size());
    if (size < 0 && errno == ERANGE) {
        size = flistxattr(fd, nullptr, 0);
        names.assign(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
        size = size > 0 ? flistxattr(fd, names.data(), names.size()) : size;
    }
    if (size <= 0) {
        return;
    }
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size();) {
        const std::string name = names.c_str() + at;
        at += name.size() + 1;
        std::string value;
        if (name.rfind("user.", 0) == 0 && read_attribute(fd, name.c_str(), value)) {
            output.attribute_names += name;
            output.attribute_names += '\0';
            const auto length = static_cast<std::uint32_t>(value.size());
            output.attribute_values.append(reinterpret_cast<const char*>(&length), sizeof length);
            output.attribute_values += value;
        }
    }
}

int settle_owner_and_mode(const OutputFile& output) {
    const int fd = static_cast<int>(output.handle);
    mode_t mode = 0;
    if (output.replaces) {
        struct stat now {};
        if (fstat(fd, &now) != 0) {
            return errno;
        }
        const auto owner = static_cast<uid_t>(output.old_owner);
        const auto group = static_cast<gid_t>(output.old_group);
        if (now.st_uid != owner || now.st_gid != group) {
            if (fchown(fd, owner, group) != 0) {
                ignore_failure(
                    fchown(fd, static_cast<uid_t>(-1), group));  // the group alone, where allowed
            }
            if (fstat(fd, &now) != 0) {
                return errno;
            }
        }
        mode = static_cast<mode_t>(output.old_mode & 07777U);
        if (now.st_uid != owner || now.st_gid != group) {
            mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID | S_ISVTX));
        }
        // An ACL the new file took from its folder would grant what the
        // replaced file did not: it goes, and the replaced file's comes.
        if (output.acl.empty() && fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA &&
            errno != ENOTSUP) {
            return errno;
        }
    } else if (!output.acl.empty()) {
        // The folder's default ACL decides, not the umask; setting the
        // access ACL sets the permission bits with it.
        return give_attributes(fd, output);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = static_cast<mode_t>(0666U & ~mask);
    }
    if (fchmod(fd, mode) != 0) {
        return errno;
    }
    return output.replaces ? give_attributes(fd, output) : 0;
}

}  // namespace posix
