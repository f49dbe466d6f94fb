// The serial devices present on this machine and what the system knows of
// them: /dev/ttyS* that have a real UART behind them, /dev/ttyUSB*,
// /dev/ttyACM*, and the stable names under /dev/serial/by-id that point to
// them (a by-id name survives re-plugging, a ttyUSBn number does not). Read
// from /dev and sysfs; on a system without them the list is empty. On
// Windows: the COM ports the system knows (COM1, COM3, ...), each with the
// device it stands for (\Device\Serial0) as its driver.
#pragma once

#include <string>
#include <vector>

#include "QvmLanguage.h"

namespace QvmSerialDevices {

struct TSerialDevice {
  std::string Path;          // /dev/ttyUSB0
  std::string ById;          // /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0; empty: none
  std::string Driver;        // ftdi_sio, cdc_acm, serial8250, ...; empty: unknown
  std::string Manufacturer;  // USB devices: as the device reports itself
  std::string Product;
  std::string UsbId;         // "0403:6001"
  std::string SerialNumber;
  std::string Uart;          // built-in ports: "16550A, I/O 0x3F8, IRQ 4"
};

// Every device, ttyS first, then ttyUSB, ttyACM and any other device a
// by-id name points to, each in number order. Root is put before /dev and
// /sys (tests build a small tree of their own); names in the result never
// carry it.
std::vector<TSerialDevice> List(const std::string& Root = std::string());

// What the system knows of a device in one line: "FTDI FT232R USB UART (USB
// 0403:6001, serial A12345, driver ftdi_sio)", "UART 16550A, I/O 0x3F8, IRQ 4";
// in Russian for the window's tips ("серийный номер", "драйвер").
std::string Describe(const TSerialDevice& Device, TqvmLanguage Language = TqvmLanguage::English);

// What a device name stands for, in one line, for the port list's tips and
// the command-line tool's map: a link shows where it points and the device
// it ends at ("/dev/serial/by-id/usb-FTDI_...-port0 -> /dev/ttyUSB0, FTDI
// FT232R USB UART (...)"); a name that leads nowhere ends in "(not present)"
// ("(нет устройства)" in Russian).
// Devices is List()'s answer, asked once for many names.
std::string DescribeName(const std::string& Name, const std::vector<TSerialDevice>& Devices,
                         TqvmLanguage Language = TqvmLanguage::English);

// The name a map entry should use for Device (a path such as /dev/ttyUSB0, or
// a link to one): its /dev/serial/by-id name when one points to the same
// device, else Device as given.
std::string StableName(const std::string& Device, const std::string& Root = std::string());

// Why Device (a path that exists) cannot be a serial line, or empty when it
// can: a serial port, a USB adapter and a pseudo-terminal are terminal
// devices; a file, a folder, /dev/null or a disk are not. Asked of sysfs when
// it knows the device, else of the device itself, opened without waiting and
// closed at once; a device that cannot be opened and that sysfs does not know
// passes (its open later says why it fails). On Windows any character
// device passes.
std::string NotATerminalDevice(const std::string& Device);

}  // namespace QvmSerialDevices
