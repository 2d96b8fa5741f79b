// Feeds arbitrary bytes to the invocation ledger's entry reader. Whatever it accepts must survive the
// entry writer: the written file reads back to the same entry and is written the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "DevavuzIdevadid/InvocationLedger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace DevavuzIdevadid;
  const auto entry = LedgerEntry::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  (void)entry->isValid(entry->importedEventHash);
  (void)entry->correlation().observationLine();
  const std::string written = entry->encoded();
  const auto reread = LedgerEntry::decode(written);
  if (!reread) std::abort();  // the writer produced a file the reader refuses
  if (!(*reread == *entry)) std::abort();
  if (reread->encoded() != written) std::abort();
  return 0;
}
