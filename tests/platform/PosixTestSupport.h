// What the POSIX platform tests share: a file's status and contents, its
// extended attributes, and the value of an access ACL as the system stores
// it (system.posix_acl_access).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "TestSupport.h"

// The status of Path itself, a link not followed.
inline struct stat StatusOf(const std::u16string& Path)
{
    struct stat Status = {};
    EXPECT_EQ(0, lstat(U8(Path).c_str(), &Status)) << U8(Path);
    return Status;
}

inline Bytes ContentOf(const std::u16string& Path)
{
    Bytes Content;
    EXPECT_TRUE(ReadFileBytes(Path, &Content)) << U8(Path);
    return Content;
}

// The value of attribute Name of the file at Path; empty when it has none.
inline Bytes AttributeOf(const std::u16string& Path, const char* Name)
{
    Bytes Value(65536);
    ssize_t Length = getxattr(U8(Path).c_str(), Name, Value.data(), Value.size());
    Value.resize(Length < 0 ? 0 : (size_t)Length);
    return Value;
}

inline void SetAttributeOf(const std::u16string& Path, const char* Name, const Bytes& Value)
{
    ASSERT_EQ(0, setxattr(U8(Path).c_str(), Name, Value.data(), Value.size(), 0)) << Name << ": " << std::strerror(errno);
}

// The system.posix_acl_access value of an ACL with these permission bits
// (4 read, 2 write, 1 search) for the owner, the named user User, the
// group, the mask and others.
inline Bytes AccessAcl(uint16_t OwnerBits, uint32_t User, uint16_t UserBits, uint16_t GroupBits, uint16_t MaskBits,
                       uint16_t OtherBits)
{
    Bytes Value = {2, 0, 0, 0};  // the format's version
    auto Entry = [&Value](uint16_t Tag, uint16_t Permissions, uint32_t Id) {
        Value.insert(Value.end(), {(uint8_t)Tag, (uint8_t)(Tag >> 8), (uint8_t)Permissions, (uint8_t)(Permissions >> 8),
                                   (uint8_t)Id, (uint8_t)(Id >> 8), (uint8_t)(Id >> 16), (uint8_t)(Id >> 24)});
    };
    Entry(0x01, OwnerBits, 0xFFFFFFFF);  // the owner
    Entry(0x02, UserBits, User);         // a named user
    Entry(0x04, GroupBits, 0xFFFFFFFF);  // the group
    Entry(0x10, MaskBits, 0xFFFFFFFF);   // the mask
    Entry(0x20, OtherBits, 0xFFFFFFFF);  // others
    return Value;
}
