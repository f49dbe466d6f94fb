// The serial devices present: read from a small /dev and sysfs tree built
// here, as udev and the kernel lay them out, and from the real system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "QvmSerialDevices.h"

namespace fs = std::filesystem;
using QvmSerialDevices::TSerialDevice;

class SerialDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvm-devices-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Root = tmpl;
    // Built-in ports: ttyS0 has a UART, ttyS1 is only a name.
    Put("dev/ttyS0");
    Put("dev/ttyS1");
    Put("sys/class/tty/ttyS0/type", "4\n");
    Put("sys/class/tty/ttyS0/port", "0x3F8\n");
    Put("sys/class/tty/ttyS0/irq", "4\n");
    Put("sys/class/tty/ttyS1/type", "0\n");
    // A USB adapter: device, interface, port, as the kernel nests them.
    const std::string usb = "sys/devices/pci0/usb1/1-1";
    Put(usb + "/idVendor", "0403\n");
    Put(usb + "/idProduct", "6001\n");
    Put(usb + "/manufacturer", "FTDI\n");
    Put(usb + "/product", "FT232R USB UART\n");
    Put(usb + "/serial", "A12345\n");
    fs::create_directories(Root + "/" + usb + "/1-1:1.0/ttyUSB0");
    fs::create_directories(Root + "/sys/bus/usb-serial/drivers/ftdi_sio");
    Link("../../../../../../bus/usb-serial/drivers/ftdi_sio", usb + "/1-1:1.0/ttyUSB0/driver");
    fs::create_directories(Root + "/sys/class/tty/ttyUSB0");
    Link("../../../devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0", "sys/class/tty/ttyUSB0/device");
    Put("dev/ttyUSB0");
    Put("dev/ttyUSB2");
    Put("dev/ttyUSB10");
    // A CDC modem without a by-id name.
    Put("dev/ttyACM0");
    fs::create_directories(Root + "/sys/devices/pci0/usb1/1-2/1-2:1.0");
    fs::create_directories(Root + "/sys/bus/usb/drivers/cdc_acm");
    Link("../../../../../bus/usb/drivers/cdc_acm", "sys/devices/pci0/usb1/1-2/1-2:1.0/driver");
    fs::create_directories(Root + "/sys/class/tty/ttyACM0");
    Link("../../../devices/pci0/usb1/1-2/1-2:1.0", "sys/class/tty/ttyACM0/device");
    // Stable names: a relative link as udev makes it, an absolute one to a
    // device of another naming, and one left by an adapter that is gone.
    fs::create_directories(Root + "/dev/serial/by-id");
    Link("../../ttyUSB0", "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
    Put("dev/ttyAMA0");
    Link("/dev/ttyAMA0", "dev/serial/by-id/usb-Other_Board-if00");
    Link("../../ttyUSB9", "dev/serial/by-id/usb-Gone-if00-port0");
    // Not serial ports.
    Put("dev/ttyX");
    Put("dev/ttyUSB");
    Put("dev/null");
  }
  void TearDown() override { fs::remove_all(Root); }

  void Put(const std::string& name, const std::string& text = std::string()) {
    fs::create_directories(fs::path(Root + "/" + name).parent_path());
    std::ofstream(Root + "/" + name) << text;
  }
  void Link(const std::string& target, const std::string& name) { fs::create_symlink(target, Root + "/" + name); }

  std::string Root;
};

TEST_F(SerialDevicesTest, DevicesWithWhatTheSystemKnows) {
  const std::vector<TSerialDevice> devices = QvmSerialDevices::List(Root);
  struct Expected {
    const char* Path;
    const char* ById;
    const char* Description;
  } expected[] = {
      {"/dev/ttyS0", "", "UART 16550A, I/O 0x3F8, IRQ 4"},
      {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0",
       "FTDI FT232R USB UART (USB 0403:6001, serial A12345, driver ftdi_sio)"},
      {"/dev/ttyUSB2", "", ""},
      {"/dev/ttyUSB10", "", ""},
      {"/dev/ttyACM0", "", "driver cdc_acm"},
      {"/dev/ttyAMA0", "/dev/serial/by-id/usb-Other_Board-if00", ""},
  };
  ASSERT_EQ(devices.size(), std::size(expected));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].Path, expected[i].Path);
    EXPECT_EQ(devices[i].ById, expected[i].ById) << expected[i].Path;
    EXPECT_EQ(QvmSerialDevices::Describe(devices[i]), expected[i].Description) << expected[i].Path;
  }
  EXPECT_EQ(devices[1].Manufacturer, "FTDI");
  EXPECT_EQ(devices[1].UsbId, "0403:6001");
  EXPECT_EQ(devices[1].SerialNumber, "A12345");
}

TEST_F(SerialDevicesTest, StableNamePrefersById) {
  struct Case {
    const char* Device;
    const char* Expected;
  } cases[] = {
      {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0"},
      {"/dev/ttyAMA0", "/dev/serial/by-id/usb-Other_Board-if00"},
      {"/dev/ttyACM0", "/dev/ttyACM0"},
      {"/dev/ttyUSB7", "/dev/ttyUSB7"},  // not there: kept as given
  };
  for (const Case& c : cases) EXPECT_EQ(QvmSerialDevices::StableName(c.Device, Root), c.Expected) << c.Device;
}

TEST_F(SerialDevicesTest, AnEmptyOrMissingTreeHasNoDevices) {
  EXPECT_TRUE(QvmSerialDevices::List(Root + "/nothing").empty());
  fs::remove_all(Root + "/sys");
  // Without sysfs a ttyS name tells nothing: left out; the rest stay.
  const auto devices = QvmSerialDevices::List(Root);
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.front().Path, "/dev/ttyUSB0");
}

TEST(SerialDevicesSystemTest, EveryListedDeviceExists) {
  for (const TSerialDevice& d : QvmSerialDevices::List()) {
    EXPECT_TRUE(fs::exists(d.Path)) << d.Path;
    if (!d.ById.empty()) {
      EXPECT_TRUE(fs::exists(d.ById)) << d.ById;
    }
  }
}

TEST_F(SerialDevicesTest, DescribeNameFollowsLinksToTheDevice) {
  const auto devices = QvmSerialDevices::List(Root);
  // Names here are below Root, so the device found is Root's own file; the
  // descriptions come from the device with the same path in Devices.
  std::vector<TSerialDevice> withRoot = devices;
  for (TSerialDevice& d : withRoot) d.Path = fs::canonical(Root).string() + d.Path;
  const std::string root = fs::canonical(Root).string();
  fs::create_directories(Root + "/ports");
  Link(root + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0", "ports/COM3");
  Link(root + "/dev/ttyUSB9", "ports/COM4");
  Link("../dev/ttyACM0", "ports/COM5");
  struct Case {
    std::string Name;
    std::string Expected;
  } cases[] = {
      {Root + "/ports/COM3", root + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0 -> " + root +
                                 "/dev/ttyUSB0, FTDI FT232R USB UART (USB 0403:6001, serial A12345, driver ftdi_sio)"},
      {Root + "/ports/COM4", root + "/dev/ttyUSB9 (not present)"},
      {Root + "/ports/COM5", root + "/dev/ttyACM0, driver cdc_acm"},
      {root + "/dev/ttyS0", root + "/dev/ttyS0, UART 16550A, I/O 0x3F8, IRQ 4"},
      {root + "/dev/ttyS7", root + "/dev/ttyS7 (not present)"},
  };
  for (const Case& c : cases) EXPECT_EQ(QvmSerialDevices::DescribeName(c.Name, withRoot), c.Expected) << c.Name;
}
