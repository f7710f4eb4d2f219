/*
 * Moves extended attributes between open files as raw name and value pairs, and reads or narrows
 * the access ACL among them directly in its bytes. Reading lists the names, then fetches each
 * value, both through one size-then-fetch helper; writing goes on past a failure and gathers the
 * names. The ACL functions share a shape check that must pass before an entry is touched, since
 * the field accessors check no bounds.
 */
#include "file_attributes.h"

#include <endian.h>
#include <errno.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <stdint.h>
#include <string.h>
#include <sys/xattr.h>

namespace {

// Calls fn(buffer, size) until the buffer is large enough for the answer,
// asking for the size first; the answer into *out. Returns 0 or the errno.
template <typename Fn>
int readSized(std::string* out, Fn fn) {
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t size = fn(nullptr, 0);
    if (size < 0) return errno;
    out->resize(static_cast<size_t>(size));
    // A second call with size 0 would ask for the size again, not fetch, so an empty answer ends
    // here.
    if (size == 0) return 0;
    ssize_t got = fn(out->data(), out->size());
    if (got >= 0) {
      out->resize(static_cast<size_t>(got));
      return 0;
    }
    // Grown between the two calls: ask again.
    if (errno != ERANGE) return errno;
  }
  // An answer that outgrew its buffer in all eight rounds gives up here instead of looping without
  // end.
  return ERANGE;
}

constexpr size_t kHeader = sizeof(posix_acl_xattr_header);
constexpr size_t kEntry = sizeof(posix_acl_xattr_entry);

// The entries of an ACL in the kernel's form, or false when it is not one.
bool validAcl(const std::string& acl) {
  // With a 4-byte header and 8-byte entries, 28 bytes hold three entries and 30 are refused; a
  // header alone passes, with no entries.
  if (acl.size() < kHeader || (acl.size() - kHeader) % kEntry != 0) return false;
  uint32_t version;
  memcpy(&version, acl.data(), sizeof version);
  return le32toh(version) == POSIX_ACL_XATTR_VERSION;
}

uint16_t field16(const std::string& acl, size_t at) {
  uint16_t value;
  // Copied out because a string's bytes promise no alignment for a 16-bit read.
  memcpy(&value, acl.data() + at, sizeof value);
  return le16toh(value);
}

void setField16(std::string* acl, size_t at, uint16_t value) {
  value = htole16(value);
  memcpy(acl->data() + at, &value, sizeof value);
}

}  // namespace

int readAttributes(int fd, FileAttributes* attributes) {
  attributes->clear();
  std::string names;
  if (int error = readSized(
          &names, [&](char* buffer, size_t size) { return flistxattr(fd, buffer, size); });
      error != 0)
    return error == ENOTSUP ? 0 : error;
  // The list is names each ended by a NUL: for "user.a" and "user.b", at goes 0, 7, 14.
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    std::string value;
    int error = readSized(&value, [&](char* buffer, size_t size) {
      return fgetxattr(fd, name.c_str(), buffer, size);
    });
    if (error == ENODATA) continue;
    if (error != 0) return error;
    attributes->emplace_back(name, std::move(value));
  }
  return 0;
}

int writeAttributes(int fd, const FileAttributes& attributes, std::vector<std::string>* failed) {
  int first = 0;
  for (const auto& [name, value] : attributes) {
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    // Saved before push_back, whose allocation may change errno.
    if (first == 0) first = errno;
    failed->push_back(name);
  }
  return first;
}

const std::string* findAttribute(const FileAttributes& attributes, const char* name) {
  for (const auto& [have, value] : attributes)
    if (have == name) return &value;
  return nullptr;
}

std::optional<AclGrants> aclGrants(const std::string& acl) {
  if (!validAcl(acl)) return std::nullopt;
  AclGrants grants;
  std::optional<mode_t> mask, group;
  for (size_t at = kHeader; at < acl.size(); at += kEntry) {
    const uint16_t tag = field16(acl, at + offsetof(posix_acl_xattr_entry, e_tag));
    const mode_t perm = field16(acl, at + offsetof(posix_acl_xattr_entry, e_perm)) & 07;
    if (tag == ACL_USER || tag == ACL_GROUP) grants.named = true;
    if (tag == ACL_MASK) mask = perm;
    if (tag == ACL_GROUP_OBJ) group = perm;
    if (tag == ACL_OTHER) grants.other = perm;
  }
  // Chosen after the loop, so entry order does not matter: an owning group of 7 under a mask of 4
  // counts as 4.
  grants.group_class = mask ? *mask : group.value_or(0);
  return grants;
}

std::optional<std::string> privateAcl(const std::string& acl) {
  if (!validAcl(acl)) return std::nullopt;
  std::string narrowed = acl;
  bool has_mask = false;
  // A pass of its own, because the owning group's entry may come before the mask that decides
  // whether it is narrowed.
  for (size_t at = kHeader; at < acl.size(); at += kEntry)
    if (field16(acl, at + offsetof(posix_acl_xattr_entry, e_tag)) == ACL_MASK) has_mask = true;
  for (size_t at = kHeader; at < acl.size(); at += kEntry) {
    const uint16_t tag = field16(acl, at + offsetof(posix_acl_xattr_entry, e_tag));
    const size_t perm_at = at + offsetof(posix_acl_xattr_entry, e_perm);
    const uint16_t perm = field16(acl, perm_at);
    if (tag == ACL_USER_OBJ) setField16(&narrowed, perm_at, ACL_READ | ACL_WRITE);
    if (tag == ACL_OTHER) setField16(&narrowed, perm_at, 0);
    // The mask bounds the named entries and the owning group alike; without
    // one, the owning group's entry is the group's class.
    if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !has_mask))
      setField16(&narrowed, perm_at, perm & ACL_READ);
  }
  // Size and header are unchanged, so aclGrants accepts the result; dress dereferences its answer
  // unchecked.
  return narrowed;
}
