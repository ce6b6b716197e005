/*
 * Points device_dir and the shared log into a test's folder; the log is closed before m_dir is
 * destroyed.
 */
#include "support/station.h"

#include "log/st_log_file.h"
#include "platform/settings.h"

namespace qxtest {

TempStation::TempStation() {
  qx::GetSettings().Set("device_dir", m_dir.Path().string());
  m_log = m_dir / "test_log.txt";
  CSTLogFile* log = GetLogFile();
  log->Close();
  log->Open(m_log.c_str());
}

TempStation::~TempStation() { GetLogFile()->Close(); }

}  // namespace qxtest
