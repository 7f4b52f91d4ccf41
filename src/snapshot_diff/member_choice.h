#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which members the compare looks at. By default every member but those that
// change when nothing did (the access time, and the sequence numbers
// "inode" and "parent"), those a copy or a restore changes (the status
// change time, "device" and "file_inode"), and "name", which the path
// already holds and which two roots compared with --relative do not share.
// --ignore takes members out, --compare puts them in; a member named in
// both is compared.

struct MemberChoice {
  std::vector<std::string> ignore;   // --ignore MEMBER,...
  std::vector<std::string> compare;  // --compare MEMBER,...
};

bool member_compared(const MemberChoice& choice, std::string_view name);

// The members that make a path gone and a path new one object moved, kept
// whether they are compared or not.
bool identity_member(std::string_view name);

// Splits "a,b,c" into names; "" when each is a member name (not "path",
// none empty), else the problem.
std::string add_member_list(std::vector<std::string>& names, std::string_view list);
