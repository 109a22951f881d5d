/*
 * Turns the host record and its GPU entries into JSON and back. Writing emits the fields in the
 * order of the name tables; reading maps a field name to its position there, and a switch on that
 * position fills the matching member. Errors travel back as values: the first one ends the read,
 * and no partly filled record is returned. SystemCaps hands its nested list to GpuDevice, and both
 * share the enum readers.
 */
#include "llm/hardware/system_caps.hpp"

#include <cstddef>

namespace quorva::llm::hardware {

namespace json = storage::json;

namespace {

// A name's position is the enum value: to_string indexes with it and read_gpu_class casts the
// position back. Reordering one side without the other would swap classes silently in both
// directions.
constexpr std::string_view kGpuClassNames[] = {"discrete",       "amd_discrete", "integrated",
                                               "amd_integrated", "unified",      "unknown"};
constexpr std::string_view kAmdDriverNames[] = {"rocm", "vulkan", "direct_ml"};

// The positions here are the case numbers in GpuDevice::read, so a field added or moved needs the
// switch and the list of required positions changed with it.
constexpr std::string_view kGpuDeviceFields[] = {"index",         "name",         "vendor",    "class",
                                                 "vram_total_mb", "vram_free_mb", "amd_driver"};
constexpr json::StructSpec kGpuDeviceSpec{"GpuDevice", kGpuDeviceFields, 7, 7};

// Positions serve as case numbers in SystemCaps::read. For example "gpu_class" is 10 and
// "vram_free_mb" is 11, although the other two "_mb" fields sit at 7 and 8.
constexpr std::string_view kCapsFields[] = {
    "total_ram_bytes", "free_ram_bytes", "vram_bytes", "vram_free_bytes", "cpu_threads",
    "platform",        "gpu_vendor",     "vram_total_mb", "vram_used_mb", "gpu_name",
    "gpu_class",       "vram_free_mb",   "amd_driver",    "gpus"};
constexpr json::StructSpec kCapsSpec{"SystemCaps", kCapsFields, 14, 13};

void write_opt_u64(json::Writer& w, const std::optional<std::uint64_t>& v) { w.integer_or_null(v); }

}  // namespace

// ---- enumerations ----

std::string_view to_string(GpuClass value) { return kGpuClassNames[static_cast<std::size_t>(value)]; }
std::string_view to_string(AmdDriver value) { return kAmdDriverNames[static_cast<std::size_t>(value)]; }

json::Result<GpuClass> read_gpu_class(const json::Reader& rd, const json::Node& node) {
  // The lookup gives a position in the name table, which makes the cast below valid as long as
  // table and enum agree. A failed lookup is passed on as the error.
  auto idx = rd.variant(node, kGpuClassNames);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<GpuClass>(*idx);
}

json::Result<AmdDriver> read_amd_driver(const json::Reader& rd, const json::Node& node) {
  auto idx = rd.variant(node, kAmdDriverNames);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<AmdDriver>(*idx);
}

// ---- records ----

void GpuDevice::write(json::Writer& w) const {
  w.begin_object();
  w.key("index").unsigned_integer(index);
  w.key("name").string(name);
  w.key("vendor").string(vendor);
  w.key("class").string(to_string(gpu_class));
  // The key is written even when the value is unset, so a record has the same set of keys on every
  // host.
  w.key("vram_total_mb");
  write_opt_u64(w, vram_total_mb);
  w.key("vram_free_mb");
  write_opt_u64(w, vram_free_mb);
  w.key("amd_driver").optional(amd_driver, [](json::Writer& o, AmdDriver d) { o.string(to_string(d)); });
  w.end_object();
}

json::Result<GpuDevice> GpuDevice::read(const json::Reader& rd, const json::Node& node) {
  GpuDevice d;
  // The callback returns an error or nothing for each field; d is captured by reference and filled
  // in as the fields arrive.
  auto seen = json::read_struct(rd, node, kGpuDeviceSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(d.index, rd.integer<std::uint32_t>(n));
      case 1: return json::assign(d.name, rd.string(n));
      case 2: return json::assign(d.vendor, rd.string(n));
      case 3: return json::assign(d.gpu_class, read_gpu_class(rd, n));
      case 4: return json::assign(d.vram_total_mb, rd.opt_integer<std::uint64_t>(n));
      case 5: return json::assign(d.vram_free_mb, rd.opt_integer<std::uint64_t>(n));
      // Stands for position 6, "amd_driver". An eighth field would land here too unless it got a
      // case of its own.
      default:
        return json::assign(d.amd_driver, rd.optional(n, [&](const json::Node& x) { return read_amd_driver(rd, x); }));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Positions 0 to 3 are index, name, vendor and class. The memory figures and the driver may be
  // absent and then keep their defaults.
  if (auto e = json::require(rd, node, kGpuDeviceSpec, *seen, {0, 1, 2, 3})) return std::unexpected(*e);
  return d;
}

void SystemCaps::write(json::Writer& w) const {
  w.begin_object();
  w.key("total_ram_bytes").unsigned_integer(total_ram_bytes);
  w.key("free_ram_bytes").unsigned_integer(free_ram_bytes);
  w.key("vram_bytes").unsigned_integer(vram_bytes);
  w.key("vram_free_bytes").unsigned_integer(vram_free_bytes);
  w.key("cpu_threads").unsigned_integer(cpu_threads);
  w.key("platform").string(platform);
  w.key("gpu_vendor").string(gpu_vendor);
  w.key("vram_total_mb");
  write_opt_u64(w, vram_total_mb);
  w.key("vram_used_mb");
  write_opt_u64(w, vram_used_mb);
  w.key("gpu_name").string_or_null(gpu_name);
  w.key("gpu_class").string(to_string(gpu_class));
  w.key("vram_free_mb");
  write_opt_u64(w, vram_free_mb);
  w.key("amd_driver").optional(amd_driver, [](json::Writer& o, AmdDriver d) { o.string(to_string(d)); });
  w.key("gpus").begin_array();
  // Devices go out in list order, which for a record from build_caps matches their index values.
  for (const auto& g : gpus) g.write(w);
  w.end_array();
  w.end_object();
}

json::Result<SystemCaps> SystemCaps::read(const json::Reader& rd, const json::Node& node) {
  SystemCaps c;
  auto seen = json::read_struct(rd, node, kCapsSpec, [&](std::size_t i, const json::Node& n) -> std::optional<json::Error> {
    switch (i) {
      case 0: return json::assign(c.total_ram_bytes, rd.integer<std::uint64_t>(n));
      case 1: return json::assign(c.free_ram_bytes, rd.integer<std::uint64_t>(n));
      case 2: return json::assign(c.vram_bytes, rd.integer<std::uint64_t>(n));
      case 3: return json::assign(c.vram_free_bytes, rd.integer<std::uint64_t>(n));
      case 4: return json::assign(c.cpu_threads, rd.integer<std::uint32_t>(n));
      case 5: return json::assign(c.platform, rd.string(n));
      case 6: return json::assign(c.gpu_vendor, rd.string(n));
      case 7: return json::assign(c.vram_total_mb, rd.opt_integer<std::uint64_t>(n));
      case 8: return json::assign(c.vram_used_mb, rd.opt_integer<std::uint64_t>(n));
      case 9: return json::assign(c.gpu_name, rd.opt_string(n));
      case 10: return json::assign(c.gpu_class, read_gpu_class(rd, n));
      case 11: return json::assign(c.vram_free_mb, rd.opt_integer<std::uint64_t>(n));
      case 12:
        return json::assign(c.amd_driver, rd.optional(n, [&](const json::Node& x) { return read_amd_driver(rd, x); }));
      // Position 13, "gpus": each element goes through GpuDevice::read, so an error in one device
      // fails the whole record.
      default:
        return json::assign(c.gpus, rd.list(n, [&](const json::Node& x) { return GpuDevice::read(rd, x); }));
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Required are the RAM totals, vram_bytes, cpu_threads, platform and gpu_vendor. Position 3,
  // vram_free_bytes, is left out, as is everything from 7 on; unlike in GpuDevice, that includes
  // the class. Absent fields keep the defaults of a fresh SystemCaps.
  if (auto e = json::require(rd, node, kCapsSpec, *seen, {0, 1, 2, 4, 5, 6})) return std::unexpected(*e);
  return c;
}

}  // namespace quorva::llm::hardware
