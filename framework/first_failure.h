// Runs a series of writes to the end although one fails: a file that cannot be written must
// not keep the others from being written. The first failure's code is thrown afterwards.
#pragma once

class first_failure {
 public:
  template <class F>
  void Attempt(F&& write) {
    try {
      write();
    } catch (int code) {
      if (code_ == 0) code_ = code;
    }
  }
  void Rethrow() const {
    if (code_ != 0) throw code_;
  }

 private:
  int code_ = 0;
};
