#pragma once

#include <string>

// One node of a document as compact JSON text, every member given as raw
// JSON so that a test can put any value, or none, in any member: an empty
// member is left out. The defaults make a readable empty regular file.
struct NodeText {
  std::string atime = "4000000000";
  std::string children = "[]";
  std::string content = "[]";
  std::string ctime = "0";
  std::string group = "0";
  std::string inode = "0";
  std::string mode = "420";
  std::string mtime = "1000000000";
  std::string name = "\"n\"";
  std::string owner = "0";
  std::string parent = "0";
  std::string size = "0";
  std::string type = "\"regular\"";
};

std::string node_text(const NodeText& node);

// Shorthands: a directory with these children (JSON texts joined by
// commas), a file with this content array text, and a node of another type.
std::string directory_text(const std::string& name, const std::string& children,
                           const std::string& mode = "493");
std::string file_text(const std::string& name, const std::string& content,
                      const std::string& mode = "420");
std::string typed_text(const std::string& name, const std::string& type);
