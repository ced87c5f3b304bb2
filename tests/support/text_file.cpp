#include "tests/support/text_file.h"

#include <stdexcept>
#include <utility>

TextFile::TextFile(std::string text_) : text(std::move(text_)) {
  // fmemopen rejects a zero-length buffer; an empty text reads as end of file anyway.
  file = text.empty() ? std::tmpfile() : fmemopen(text.data(), text.size(), "r");
  if (!file) throw std::runtime_error("cannot open a text as a file");
}

TextFile::~TextFile() {
  std::fclose(file);
}

std::string TextFile::Rest() const {
  std::string rest;
  for (int ch = std::fgetc(file); ch != EOF; ch = std::fgetc(file))
    rest.push_back(static_cast<char>(ch));
  return rest;
}
