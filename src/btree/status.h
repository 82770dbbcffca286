// The result of a library step: success, or an error number and a reason.
//
// The number is what the caller's error line prints: the operating system's
// errno for a failed system call, EBADMSG for a file that is not a sound
// index, ENOMEM, EEXIST or EINVAL for the library's own refusals. The reason
// is a short text naming what failed ("bad magic number in header page").
#pragma once

#include <cerrno>
#include <string>
#include <utility>

namespace winnow::btree {

class Status {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  // A number of 0 is taken as EIO, so an error is never mistaken for success.
  static Status error(int number, std::string reason) {
    return Status(number != 0 ? number : EIO, std::move(reason));
  }
  // A file whose contents break the format.
  static Status corrupt(std::string reason) { return Status(EBADMSG, std::move(reason)); }

  bool isOk() const { return number_ == 0; }
  int number() const { return number_; }
  const std::string& reason() const { return reason_; }

 private:
  Status(int number, std::string reason) : number_(number), reason_(std::move(reason)) {}
  int number_ = 0;
  std::string reason_;
};

}  // namespace winnow::btree
