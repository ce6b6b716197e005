// The results history of this run only: the phones this station finished since it started.
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/results_query.h"

namespace qxhost {

class MemoryResultsHistory final : public IResultsHistory {
 public:
  // Keeps the newest keep rows for Latest; every IMEI flashed OK stays known for the whole run.
  explicit MemoryResultsHistory(size_t keep = 1000) : m_keep(keep) {}
  void Add(const ResultRow& row);
  bool FlashedOkBefore(const std::string& imei, const std::string& serial,
                       const std::string& containerDigest) override;
  std::vector<ResultRow> Latest(size_t count) override;

 private:
  std::mutex m_lock;
  size_t m_keep;
  std::deque<ResultRow> m_rows;  // newest first
  // IMEIs and serials (apart by a leading 'I' or 'S') with the container digest.
  std::set<std::pair<std::string, std::string>> m_flashedOk;
};

}  // namespace qxhost
