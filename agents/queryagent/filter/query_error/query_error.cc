/*
 * Adds SAMPLE and IMPORTANT to the incoming result when the event has error text or any warnings,
 * keeping earlier flags.
 */
#include "agents/queryagent/filter/query_error/query_error.h"

namespace qx::filter::query_error {

Result ErrorFilter::Check(rt::WallTime, const Event& e, Result result) {
  if (!e.Error().empty() || e.Warnings() != 0) return result | SAMPLE | IMPORTANT;
  return result;
}

}  // namespace qx::filter::query_error
