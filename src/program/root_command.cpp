/*
 * Declares the command line's options and turns their parsed texts into a running bridge.
 * runRootCommand fills in the parts of Sides left empty, builds the command and lets cli::execute
 * run it with the arguments. The run handler reads the USB options into a config, adds the
 * Bluetooth ones to the same config and starts the bridge; an error from either reading step is
 * returned before the bridge starts.
 */
#include "program/root_command.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "common/write_all.h"
#include "program/bluetooth.h"
#include "program/build_info.h"
#include "program/startup.h"

namespace program {

namespace {

cli::Command rootCmd(const Sides& sides) {
    cli::Command cmd;
    cmd.name = "kolvarin";
    cmd.summary = "ANT+ to Bluetooth LE bridge";
    cmd.description =
        "Bridge an ANT+ cycling power trainer over Bluetooth Low Energy.\n"
        "This allows these trainers to be used with modern devices that don't support ANT+.";
    cmd.version = Version + " (built " + BuildTime + ")";
    cmd.options = {
        cli::textOption("vendor", "0x0fcf", "USB vendor ID (hex, e.g. 0x0fcf)"),
        cli::textOption("product", "0x1008", "USB product ID (hex, e.g. 0x1008)"),
        cli::textOption("device", "",
                        "ANT+ device number (hex or decimal). Use 0 or omit to listen to all "
                        "devices"),
        // Long names no longer than "product": the help's column stays where it was.
        cli::textOption("hr", "",
                        "ANT+ heart-rate strap to pass on too: its device number, or any for the "
                        "first heard",
                        {"any"}),
        cli::textOption("name", ble::bleLocalName, "Bluetooth LE name that apps see"),
        cli::textOption("adapter", ble::bleDefaultAdapter, "Bluetooth adapter to serve on"),
    };
    // Holds sides by reference, so the Sides passed to rootCmd must outlive the command;
    // runRootCommand's local copy does, since it lives until cli::execute returns.
    cmd.run = [&sides](const cli::ParsedOptions& options) -> common::Status {
        common::Result<config> cfg =
            readConfig(options.text("vendor"), options.text("product"), options.text("device"));
        if (!cfg) {
            return cfg.error();
        }
        if (common::Status given = readBluetoothOptions(
                *cfg, options.text("hr"), options.text("name"), options.text("adapter"));
            !given) {
            return given.error();
        }
        // Declared [[noreturn]], so the handler needs no return value after it.
        startBridge(*cfg, sides);
    };
    return cmd;
}

}  // namespace

int runRootCommand(int argc, char** argv) {
    return runRootCommand(argc, argv, Sides{});
}

int runRootCommand(int argc, char** argv, const Sides& given) {
    // Copied because the caller's Sides is const and its empty parts are filled in below.
    Sides sides = given;
    if (!sides.libusb) {
        sides.libusb = usb::systemLibusb();
    }
    if (!sides.bluetooth) {
        sides.bluetooth = [](sd_event* loop,
                             const BluetoothSettings& settings) -> stick::ReadingSink& {
            // Lives as long as the process, which ends without unwinding.
            static std::unique_ptr<Bluetooth> bluetooth;
            // Meant for one call per process: assigning again would destroy the object that the
            // sink returned earlier refers to.
            bluetooth = ExposeBluetooth(loop, settings);
            // Started before the sink is handed back, so no reading reaches it earlier than that.
            bluetooth->peripheral->start();
            return *bluetooth->peripheral;
        };
    }
    std::vector<std::string> args;
    // Starts at 1 to leave out the program's own name.
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    // Plain writes, not iostreams: the service never prints through these,
    // and the streams' start-up would cost it memory for nothing.
    return cli::execute(
        rootCmd(sides), args, [](std::string_view text) { common::writeAll(STDOUT_FILENO, text); },
        [](std::string_view text) { common::writeAll(STDERR_FILENO, text); });
}

}  // namespace program
