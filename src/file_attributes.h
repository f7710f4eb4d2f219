// A file's extended attributes (its access ACL, its security label, the
// user's own user.* attributes), read from an old file and copied onto the
// new file that replaces it, and what a private file's access ACL may keep.
#ifndef SSLPULL_FILE_ATTRIBUTES_H_
#define SSLPULL_FILE_ATTRIBUTES_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The name under which the kernel keeps a file's access ACL.
inline constexpr char kAccessAcl[] = "system.posix_acl_access";

// Every extended attribute of one file, name and value, as the system lists
// them.
using FileAttributes = std::vector<std::pair<std::string, std::string>>;

// Reads every extended attribute of the open file fd into *attributes.
// Returns 0, or the errno of the failed call; a file system without extended
// attributes (ENOTSUP) gives none and 0, and an attribute removed between
// the listing and its reading is left out.
int readAttributes(int fd, FileAttributes* attributes);

// Sets each attribute on the open file fd, in order. The names that could not
// be set go into *failed; returns 0, or the errno of the first failure.
// The access ACL carries its own mask: set after the mode, it gives the
// group's bits of the mode as the old file had them, never the reverse.
int writeAttributes(int fd, const FileAttributes& attributes, std::vector<std::string>* failed);

// The value of the attribute name among attributes, if there.
const std::string* findAttribute(const FileAttributes& attributes, const char* name);

// What an access ACL (the value of kAccessAcl, the kernel's binary form)
// grants beyond the owner.
struct AclGrants {
  bool named = false;      // an entry for a named account or group
  mode_t group_class = 0;  // the group's class: the mask, or the owning group's entry (rwx as 0-7)
  mode_t other = 0;        // the entry for everyone else (0-7)
};
std::optional<AclGrants> aclGrants(const std::string& acl);

// The ACL for a private file that keeps its group's read: the owner may read
// and write, everyone else nothing, and the group's class (the mask, which
// bounds every named entry, or the owning group's entry where there is no
// mask) at most read. The named entries stay as the administrator gave them,
// bounded by that mask. Nothing when acl is no ACL of the kernel's form.
std::optional<std::string> privateAcl(const std::string& acl);

#endif  // SSLPULL_FILE_ATTRIBUTES_H_
