// The outgoing synchronisation file of a coupled run.
#pragma once

#include <string>

#include "framework/diagstream.h"

// Publishes content under target in one step: it is written to a new, uniquely named
// file beside the target (same directory, so on the same file system) and renamed onto
// it, so the external model never sees a partial file and two runs never share a
// temporary. An earlier target is replaced. A failure is logged as an ERROR entry
// naming the file, the temporary is removed, and false is returned.
bool PublishSemaphore(diagstream& diag, const std::string& target, const std::string& content);
