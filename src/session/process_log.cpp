/*
 * Opens one log on first demand and shares it under a lock; the folder counts only for the call
 * that opens it, and a Get after Close opens anew.
 */
#include "session/process_log.h"

namespace pelkaris::session {

std::shared_ptr<conversation::LogFile> ProcessLog::Get(const std::string& folder) {
  std::lock_guard lk(mu_);
  if (!log_) {
    log_ = conversation::LogFile::Open(folder);
    conversation::LogFile::InstallAsLogSink(log_);
  }
  return log_;
}

void ProcessLog::Close() {
  std::lock_guard lk(mu_);
  if (!log_) return;
  // The sink goes first, so later log lines are not sent to a closed file.
  conversation::LogFile::InstallAsLogSink(nullptr);
  (void)log_->Close();
  log_.reset();
}

}  // namespace pelkaris::session
