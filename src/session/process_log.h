#pragma once
// The log of a process that sets up many sessions (the protocol server):
// the first set-up opens it and makes it the log sink, later ones share it.
#include <memory>
#include <mutex>
#include <string>

#include "conversation/log_file.h"

namespace pelkaris::session {

class ProcessLog {
 public:
  std::shared_ptr<conversation::LogFile> Get(const std::string& folder);
  void Close();

 private:
  std::mutex mu_;
  std::shared_ptr<conversation::LogFile> log_;
};

}  // namespace pelkaris::session
