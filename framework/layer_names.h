// Names of per-layer grids and files: a quantity kept per vegetation layer k is
// registered as its base identifier followed by k, and written to the file name given for
// layer 0 with "_Layer_k" in front of the extension.
#pragma once

#include <string>

// The tag goes in front of the last "." of the file part (after the last "/"), so a "."
// in a directory name is never taken; a file part without "." gets it appended.
inline std::string TaggedFileName(const std::string& name, const std::string& tag) {
  const size_t slash = name.find_last_of('/');
  const size_t file_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot < file_start) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

// The file of layer k: "_Layer_k" by the rule of TaggedFileName.
inline std::string LayerFileName(const std::string& name, int layer) {
  return TaggedFileName(name, "_Layer_" + std::to_string(layer));
}

// The registry identifier of layer k of a per-layer quantity ("%s%d").
inline std::string LayerIdentifier(const std::string& base, int layer) {
  return base + std::to_string(layer);
}
