/*
 * Lets a test read back what a diagstream wrote to its console and XML file, and checks code that
 * ends by throwing an int. Live captures form a chain behind a file-level pointer, and the two
 * expectation functions read its head. Both measure the output before they run the callback, so
 * that only what the callback adds can satisfy them.
 */
#include "tests/support/diag_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {
DiagCapture* current_capture = nullptr;
}

// The members are set in declaration order, so the console and the path exist before the stream
// that uses them. Destruction runs backwards: the stream goes before its console and directory.
DiagCapture::DiagCapture(int threshold)
    : xml_path(dir.Path("diag.xml")),
      stream(std::make_unique<diagstream>(console, xml_path, threshold)),
      previous(current_capture) {
  current_capture = this;
}

DiagCapture::~DiagCapture() {
  // Makes the capture that was newest before current again, so nested captures must end in reverse
  // order.
  current_capture = previous;
}

int DiagCapture::FatalEntries() {
  if (closed) return -1;
  stream->Flush();
  const std::string text = TempDir::Read(xml_path);
  int n = 0;
  for (std::size_t at = text.find("<line level=\"0\""); at != std::string::npos;
       at = text.find("<line level=\"0\"", at + 1))
    ++n;
  return n;
}

std::string DiagCapture::XmlText() {
  closed = true;
  stream->Close();
  // Whatever a test wrote, the file must stay well-formed XML.
  if (std::filesystem::exists("/usr/bin/xmllint")) {
    const std::string lint = "/usr/bin/xmllint --noout '" + xml_path + "'";
    EXPECT_EQ(std::system(lint.c_str()), 0) << "xmllint rejects " << xml_path;
  }
  return TempDir::Read(xml_path);
}

DiagCapture* DiagCapture::Current() {
  return current_capture;
}

void ExpectFatal(int code, std::string_view substring, const std::function<void()>& fn,
                 std::source_location where) {
  ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "ExpectFatal");
  DiagCapture* capture = DiagCapture::Current();
  ASSERT_NE(capture, nullptr) << "ExpectFatal needs a live DiagCapture";
  const std::size_t before = capture->ConsoleText().size();
  // A closed file gives -1 here, which drops the FATAL count check at the end; code and console
  // text are still checked.
  const int fatal_before = capture->FatalEntries();
  try {
    fn();
    ADD_FAILURE() << "expected the int " << code << " to be thrown, nothing was";
    return;
  } catch (int thrown) {
    EXPECT_EQ(thrown, code);
  } catch (...) {
    ADD_FAILURE() << "expected the int " << code << ", something else was thrown";
    return;
  }
  const std::string said = capture->ConsoleText().substr(before);
  EXPECT_NE(said.find(substring), std::string::npos)
      << "console text lacks \"" << substring << "\":\n"
      << said;
  // Every end by a code names its cause in a FATAL entry.
  if (fatal_before >= 0) {
    EXPECT_GT(capture->FatalEntries(), fatal_before) << "no FATAL entry before the code:\n" << said;
  }
}

void ExpectFatalEntry(int code, std::string_view entry, const std::function<void()>& fn,
                      std::source_location where) {
  DiagCapture* capture = DiagCapture::Current();
  ASSERT_NE(capture, nullptr) << "ExpectFatalEntry needs a live DiagCapture";
  const int fatal_before = capture->FatalEntries();
  ASSERT_GE(fatal_before, 0) << "ExpectFatalEntry needs the capture's file open";
  ExpectFatal(code, entry, fn, where);
  ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()),
                               "ExpectFatalEntry");
  // The file holds each entry on a line of its own: the first FATAL entry fn made.
  capture->Diag()->Flush();
  const std::string xml = TempDir::Read(capture->XmlPath());
  const std::string head = "<line level=\"0\" description= \"";
  std::size_t at = xml.find(head);
  // Steps over the entries that were there before: with fatal_before 1 the loop runs once, and at
  // moves from the first head to the second.
  for (int n = 0; n < fatal_before && at != std::string::npos; ++n) at = xml.find(head, at + 1);
  ASSERT_NE(at, std::string::npos) << "no FATAL entry";
  at += head.size();
  const std::string said = xml.substr(at, xml.find("\"/>\n", at) - at);
  // The file holds escaped text, so the expected entry is escaped as well; equality refuses an
  // entry that merely contains it.
  EXPECT_EQ(said, diagstream::Escape(entry)) << "the FATAL entry is not the whole of the text";
}
