// Grid and stack files: settings shared by the readers and their tests.
#pragma once

// Pause between two attempts to open a grid file for reading (200 ms unless replaced).
using open_retry_wait = void (*)();

// Installs the pause used by ReadGrid between open attempts and returns the previous one;
// a null pause restores the default sleep.
open_retry_wait SetOpenRetryWait(open_retry_wait wait);
