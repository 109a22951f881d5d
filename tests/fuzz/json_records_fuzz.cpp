// area: storage
// The strict JSON reader and every record read from outside text: settings, model sidecars, the download
// queue's state file, the paired-device list, bridge frames, and the hub's and the catalog's answers. A
// record that reads must write text that reads back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "civitai/asset.hpp"
#include "config/settings.hpp"
#include "downloads/persistence.hpp"
#include "llm/hf.hpp"
#include "llm/server/sidecar.hpp"
#include "network/bridge/framing.hpp"
#include "network/paired_devices.hpp"
#include "storage/json.hpp"
#include "fuzz_support.hpp"

namespace json = quorva::storage::json;

namespace {

using quorva::fuzz::fail;

template <class T>
void round_trip(std::string_view text, const char* name) {
  auto record = json::from_text<T>(text);
  if (!record) return;
  const std::string written = json::to_pretty(*record);
  auto again = json::from_text<T>(written);
  if (!again) fail(name);
  if (!(*again == *record)) fail(name);
}

template <class T>
void reads(std::string_view text) {
  (void)json::from_text<T>(text);
}

template <class T>
void list_reads(std::string_view text) {
  (void)json::read_text(text, [](const json::Reader& rd, const json::Node& n) {
    return rd.list(n, [&](const json::Node& item) { return T::read(rd, item); });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorva::fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto node = json::parse(text);
  if (node) (void)json::describe(*node);

  round_trip<quorva::config::DesktopSettings>(text, "settings do not read back");
  // The start's member-by-member read: what it keeps must be a record that writes and reads back whole.
  {
    const auto report = quorva::config::read_settings_text(text);
    if (report.read_whole() != (report.state == quorva::config::FileState::whole)) fail("a text read as absent");
    if (auto saved = quorva::config::to_file_text(report.settings)) {
      auto again = quorva::config::read_settings_text(*saved);
      if (again.state != quorva::config::FileState::whole || !(again.settings == report.settings))
        fail("the settings kept from a damaged text do not read back");
    }
  }
  round_trip<quorva::downloads::persistence::PersistedState>(text, "queue state does not read back");
  round_trip<quorva::network::paired_devices::PairedDevice>(text, "paired device does not read back");
  if (auto sidecar = quorva::llm::server::sidecar::decode_sidecar(text)) {
    auto encoded = quorva::llm::server::sidecar::encode_sidecar(*sidecar);
    if (!encoded) fail("a read sidecar does not encode");
    auto again = quorva::llm::server::sidecar::decode_sidecar(*encoded);
    if (!again || !(*again == *sidecar)) fail("sidecar does not read back");
  }
  list_reads<quorva::network::paired_devices::PairedDevice>(text);

  namespace hf = quorva::llm::hf;
  list_reads<hf::HfModelHit>(text);
  list_reads<hf::RawEntry>(text);
  reads<hf::HfRepoInfo>(text);

  namespace asset = quorva::civitai::asset;
  reads<asset::RawVersion>(text);
  reads<asset::RawModelDetails>(text);
  reads<asset::RawSearchEnvelope>(text);
  reads<asset::RawLoraModel>(text);
  reads<asset::RawLoraImage>(text);

  namespace framing = quorva::network::bridge::framing;
  if (auto frame = framing::parse_frame_json(text)) {
    (void)framing::EnvelopeHeader::read(*frame);
    (void)json::from_value<quorva::config::DesktopSettings>(*frame);
  }
  return 0;
}
