/*
 * Keeps finished phones in memory behind one mutex: a bounded newest-first deque serves Latest,
 * while a separate set of successful flashes answers FlashedOkBefore even after the row itself has
 * been dropped.
 */
#include "host/memory_history.h"

namespace qxhost {

void MemoryResultsHistory::Add(const ResultRow& row) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_rows.push_front(row);
  if (m_rows.size() > m_keep) m_rows.pop_back();
  if (!row.ok || row.mode != "flash") return;
  if (!row.imei.empty()) m_flashedOk.emplace("I" + row.imei, row.containerDigest);
  if (!row.factoryInfo.empty()) m_flashedOk.emplace("S" + row.factoryInfo, row.containerDigest);
}

bool MemoryResultsHistory::FlashedOkBefore(const std::string& imei, const std::string& serial,
                                           const std::string& containerDigest) {
  std::lock_guard<std::mutex> guard(m_lock);
  // An empty IMEI or serial is skipped, and either one alone is enough, but only together with the
  // same container digest.
  return (!imei.empty() && m_flashedOk.count({"I" + imei, containerDigest}) > 0) ||
         (!serial.empty() && m_flashedOk.count({"S" + serial, containerDigest}) > 0);
}

std::vector<ResultRow> MemoryResultsHistory::Latest(size_t count) {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t n = std::min(count, m_rows.size());
  return std::vector<ResultRow>(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace qxhost
