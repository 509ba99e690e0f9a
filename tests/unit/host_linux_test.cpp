// The real host layer against a sysfs and /dev tree of our own making: enumeration, and
// the open failures that need no USB hardware.
#include "usb/host_linux.hpp"

#include <dirent.h>
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace norvo::usb {
namespace {

namespace fs = std::filesystem;

// A temporary directory removed with everything in it.
class TempTree {
 public:
  TempTree() {
    // mkdtemp overwrites the trailing X characters in place, so `pattern` itself holds the real
    // path afterwards and is what `root_` takes.
    std::string pattern = (fs::temp_directory_path() / "norvo-host-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    root_ = pattern;
  }
  ~TempTree() {
    // With an error_code a failed removal is ignored instead of being thrown out of a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  // A directory `name` holding one file per attribute.
  void add(const std::string& name, const std::map<std::string, std::string>& attributes) const {
    fs::create_directories(root_ / name);
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before a host reads the tree.
    for (const auto& [file, text] : attributes) std::ofstream(root_ / name / file) << text;
  }

 private:
  fs::path root_;
};

using Attributes = std::map<std::string, std::string>;

// Values are the raw file text. The cases pass the trailing newline themselves, so parsing has to
// cope with it.
Attributes device(const char* vendor, const char* product, const char* bus, const char* address) {
  return {{"idVendor", vendor}, {"idProduct", product}, {"busnum", bus}, {"devnum", address}};
}

Attributes with_serial(Attributes attributes, const char* serial) {
  attributes["serial"] = serial;
  return attributes;
}

// Works on its own copy, like `with_serial`, so a case can start from a complete device and drop
// one attribute.
Attributes without(Attributes attributes, const char* name) {
  attributes.erase(name);
  return attributes;
}

// What one DeviceRecord must hold. The sysfs path is not listed, because the loop derives it from
// the temporary root and `bus_id`.
struct Want {
  std::string bus_id;
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::optional<std::string> serial;
  std::uint8_t bus_number;
  std::uint8_t address;
};

struct EnumerationCase {
  const char* name;
  // Creation order differs from the expected order in the sorting case, so a host that returned
  // entries merely as they were made would fail there.
  std::vector<std::pair<std::string, Attributes>> entries;  // in creation order
  std::vector<Want> expected;
};

TEST(LinuxHostEnumerate, RecordsFromSysfsAttributes) {
  // Vendor and product are read as hexadecimal, bus and address as decimal: "0104" gives 0x0104
  // while "17" gives 17. The garbage case tries one bad value per entry: a word as the bus, a
  // non-hex digit, a fifth hex digit, address 256 that does not fit eight bits, address 0 and an
  // empty vendor. Its one good entry, 1-7, shows that bad neighbours do not fail the whole
  // enumeration. In the sorting case 1-1.2 has address 12 and so follows 1-9, whatever the names
  // suggest.
  const std::vector<EnumerationCase> cases = {
      {"complete device",
       {{"1-2", with_serial(device("16c0\n", "27d8\n", "1\n", "5\n"), "NORVO-CAN-H0001\n")}},
       {{"1-2", 0x16C0, 0x27D8, "NORVO-CAN-H0001", 1, 5}}},
      {"missing serial file means no serial",
       {{"3-1.4", device("1d6b\n", "0104\n", "3\n", "17\n")}},
       {{"3-1.4", 0x1D6B, 0x0104, std::nullopt, 3, 17}}},
      {"serial keeps inner and leading blanks, loses the newline",
       {{"1-1", with_serial(device("16C0\n", "27D8\n", "1\n", "2\n"), " A B\n")}},
       {{"1-1", 0x16C0, 0x27D8, " A B", 1, 2}}},
      {"missing idVendor leaves the record out",
       {{"1-1", without(device("16c0\n", "27d8\n", "1\n", "2\n"), "idVendor")},
        {"1-3", device("16c0\n", "27d8\n", "1\n", "4\n")}},
       {{"1-3", 0x16C0, 0x27D8, std::nullopt, 1, 4}}},
      {"garbage identity attributes leave records out",
       {{"1-1", device("16c0\n", "27d8\n", "one\n", "2\n")},
        {"1-2", device("16c0\n", "27zz\n", "1\n", "3\n")},
        {"1-3", device("16c0\n", "127d8\n", "1\n", "4\n")},
        {"1-4", device("16c0\n", "27d8\n", "1\n", "256\n")},
        {"1-5", device("16c0\n", "27d8\n", "1\n", "0\n")},
        {"1-6", device("\n", "27d8\n", "1\n", "7\n")},
        {"1-7", device("16c0\n", "27d8\n", "1\n", "8\n")}},
       {{"1-7", 0x16C0, 0x27D8, std::nullopt, 1, 8}}},
      {"interface entries are skipped",
       {{"1-2", device("16c0\n", "27d8\n", "1\n", "5\n")},
        {"1-2:1.0", device("16c0\n", "27d8\n", "1\n", "6\n")}},
       {{"1-2", 0x16C0, 0x27D8, std::nullopt, 1, 5}}},
      {"root hubs are devices; order is bus number, then address",
       {{"2-1", device("16c0\n", "27d8\n", "2\n", "3\n")},
        {"usb1", with_serial(device("1d6b\n", "0002\n", "1\n", "1\n"), "0000:00:14.0\n")},
        {"1-9", device("0bda\n", "5411\n", "1\n", "9\n")},
        {"1-1.2", device("0bda\n", "5411\n", "1\n", "12\n")},
        {"usb2", device("1d6b\n", "0003\n", "2\n", "1\n")},
        {"1-10", device("0bda\n", "5411\n", "1\n", "3\n")},
        {"1-1", device("0bda\n", "5411\n", "1\n", "2\n")}},
       {{"usb1", 0x1D6B, 0x0002, "0000:00:14.0", 1, 1},
        {"1-1", 0x0BDA, 0x5411, std::nullopt, 1, 2},
        {"1-10", 0x0BDA, 0x5411, std::nullopt, 1, 3},
        {"1-9", 0x0BDA, 0x5411, std::nullopt, 1, 9},
        {"1-1.2", 0x0BDA, 0x5411, std::nullopt, 1, 12},
        {"usb2", 0x1D6B, 0x0003, std::nullopt, 2, 1},
        {"2-1", 0x16C0, 0x27D8, std::nullopt, 2, 3}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so no entry of an earlier case can show up in a later one.
    TempTree sysfs;
    for (const auto& [name, attributes] : c.entries) sysfs.add(name, attributes);
    // The device root does not exist: enumeration has to succeed from sysfs alone, without
    // touching device nodes.
    LinuxHost host(sysfs.root().string(), "/nonexistent");
    auto records = host.enumerate();
    ASSERT_TRUE(records.ok()) << records.error().text;
    // Fatal on purpose, since the loop below indexes the records by the expected count.
    ASSERT_EQ(records.value().size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const DeviceRecord& got = records.value()[i];
      const Want& want = c.expected[i];
      EXPECT_EQ(got.bus_id, want.bus_id);
      EXPECT_EQ(got.vendor_id, want.vendor_id) << want.bus_id;
      EXPECT_EQ(got.product_id, want.product_id) << want.bus_id;
      EXPECT_EQ(got.serial, want.serial) << want.bus_id;
      EXPECT_EQ(got.bus_number, want.bus_number) << want.bus_id;
      EXPECT_EQ(got.address, want.address) << want.bus_id;
      EXPECT_EQ(got.sysfs_path, (sysfs.root() / want.bus_id).string());
    }
  }
}

TEST(LinuxHostEnumerate, UnreadableRootIsOneError) {
  TempTree tree;
  std::ofstream(tree.root() / "file") << "not a directory";
  // A root that is absent and one that is a regular file both fail the call as a whole. An empty
  // list would be wrong, as it reads like a machine with no devices. The error must name the root.
  for (const fs::path& root : {tree.root() / "missing", tree.root() / "file"}) {
    LinuxHost host(root.string(), "/nonexistent");
    auto records = host.enumerate();
    ASSERT_FALSE(records.ok()) << root;
    EXPECT_NE(records.error().text.find(root.string()), std::string::npos) << records.error().text;
  }
}

// On /proc/self/fd the iterator's own descriptor is counted too. It is there in each call, so
// before and after counts still compare equal.
std::size_t entries_in(const char* dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

// Whether `count()` comes back to `expected` within a few seconds.
template <class Count>
bool settles_to(std::size_t expected, Count count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count() != expected) {
    // The count is checked before the time, so a value that is already right succeeds whatever the
    // clock says.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The sysfs path points at a directory that neither open test creates, so what these tests
// exercise is the device node under bus and address.
DeviceRecord record_at(std::uint8_t bus, std::uint8_t address, const fs::path& sysfs) {
  DeviceRecord record;
  record.vendor_id = 0x16C0;
  record.product_id = 0x27D8;
  record.bus_number = bus;
  record.address = address;
  record.bus_id = "1-2";
  record.sysfs_path = (sysfs / "1-2").string();
  return record;
}

TEST(LinuxHostOpen, MissingNodeNamesThePath) {
  TempTree dev;
  // One temporary directory serves as both the sysfs and the device root.
  LinuxHost host(dev.root().string(), dev.root().string());
  auto opened = host.open(record_at(3, 7, dev.root()));
  ASSERT_FALSE(opened.ok());
  // Bus and address become three-digit, zero-padded path parts: 3 and 7 give 003/007.
  const std::string path = (dev.root() / "003" / "007").string();
  EXPECT_NE(opened.error().text.find(path), std::string::npos) << opened.error().text;
}

TEST(LinuxHostOpen, PlainFileNodeFailsWithoutLeakingDescriptorsOrThreads) {
  TempTree dev;
  fs::create_directories(dev.root() / "001");
  // The node exists and is an ordinary file, so the attempt gets past a missing path and fails
  // later, when libusb is handed something that is not a USB device.
  std::ofstream(dev.root() / "001" / "002") << "not a usbfs node";
  LinuxHost host(dev.root().string(), dev.root().string());

  // A sanitizer runtime starts a helper thread of its own with the first thread.
  std::thread([] {}).join();
  // Both baselines are taken before the first open, so anything that attempt sets up and leaves
  // behind shows as a difference.
  const std::size_t fds_before = entries_in("/proc/self/fd");
  const std::size_t threads_before = entries_in("/proc/self/task");
  auto opened = host.open(record_at(1, 2, dev.root()));
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().text.find((dev.root() / "001" / "002").string()), std::string::npos)
      << opened.error().text;
  // Besides the path, the text must carry the libusb error name, which tells this failure apart
  // from a missing node.
  EXPECT_NE(opened.error().text.find("LIBUSB_ERROR"), std::string::npos) << opened.error().text;
  // The node, libusb's own descriptors, its hotplug monitor and our event thread are all
  // gone again. A joined thread can stay listed for a moment, so that count is waited for.
  EXPECT_EQ(entries_in("/proc/self/fd"), fds_before);
  EXPECT_TRUE(settles_to(threads_before, [] { return entries_in("/proc/self/task"); }))
      << entries_in("/proc/self/task") << " threads, " << threads_before << " before";

  // And the next attempt starts from scratch just the same.
  EXPECT_FALSE(host.open(record_at(1, 2, dev.root())).ok());
  // A second failed attempt must not add descriptors either; a leak of one per attempt would show
  // here.
  EXPECT_EQ(entries_in("/proc/self/fd"), fds_before);
}

// libusb has two separate sets of codes: the status of a finished transfer and the result of a
// function call. `is_transfer_status` picks the converter, which matters because the numbers alone
// do not tell the sets apart: LIBUSB_TRANSFER_COMPLETED and LIBUSB_SUCCESS are both 0.
TEST(LinuxHostStatus, LibusbResultsMapToTransferStatuses) {
  struct Case {
    int code;
    bool is_transfer_status;
    TransferStatus status;
    // An errno value, or 0 where there is none to give. It separates a timeout from a requested
    // cancel: both map to Cancelled, but the timeout carries ETIMEDOUT.
    int error_code;
  };
  const Case cases[] = {
      {LIBUSB_TRANSFER_COMPLETED, true, TransferStatus::Completed, 0},
      {LIBUSB_TRANSFER_CANCELLED, true, TransferStatus::Cancelled, 0},
      {LIBUSB_TRANSFER_TIMED_OUT, true, TransferStatus::Cancelled, ETIMEDOUT},
      {LIBUSB_TRANSFER_STALL, true, TransferStatus::Stall, EPIPE},
      {LIBUSB_TRANSFER_NO_DEVICE, true, TransferStatus::Disconnected, ENODEV},
      {LIBUSB_TRANSFER_OVERFLOW, true, TransferStatus::Fault, EOVERFLOW},
      {LIBUSB_TRANSFER_ERROR, true, TransferStatus::Fault, 0},
      {LIBUSB_SUCCESS, false, TransferStatus::Completed, 0},
      {LIBUSB_ERROR_TIMEOUT, false, TransferStatus::Cancelled, ETIMEDOUT},
      {LIBUSB_ERROR_PIPE, false, TransferStatus::Stall, EPIPE},
      {LIBUSB_ERROR_NO_DEVICE, false, TransferStatus::Disconnected, ENODEV},
      {LIBUSB_ERROR_OVERFLOW, false, TransferStatus::Fault, EOVERFLOW},
      {LIBUSB_ERROR_IO, false, TransferStatus::Fault, EIO},
      {LIBUSB_ERROR_INVALID_PARAM, false, TransferStatus::InvalidArgument, EINVAL},
      {LIBUSB_ERROR_BUSY, false, TransferStatus::Unknown, EBUSY},
  };
  for (const Case& c : cases) {
    const Completion got = c.is_transfer_status ? completion_from_libusb_status(c.code)
                                                : completion_from_libusb_error(c.code);
    EXPECT_EQ(got.status, c.status) << c.code << (c.is_transfer_status ? " (status)" : "");
    EXPECT_EQ(got.error_code, c.error_code) << c.code;
  }
  // A result without a status of its own keeps its errno in the text, so a log still shows what
  // happened.
  EXPECT_EQ(debug_status(completion_from_libusb_error(LIBUSB_ERROR_BUSY)),
            fmt::format("Unknown({})", EBUSY));
}

TEST(LinuxHostDiscovery, OnlyARefusedNetlinkSocketSwitchesDiscoveryOff) {
  // These errors say that the socket's family, type or protocol is unsupported or not permitted
  // here, so trying again would not help.
  for (int refused : {EAFNOSUPPORT, EPERM, EACCES, EPROTONOSUPPORT, ESOCKTNOSUPPORT}) {
    EXPECT_TRUE(netlink_refusal(refused)) << refused;
  }
  // Shortages of descriptors or memory can pass, so they must not be taken for a refusal.
  for (int short_of : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_FALSE(netlink_refusal(short_of)) << short_of;
  }
}

}  // namespace
}  // namespace norvo::usb
