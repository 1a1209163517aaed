// Feeds the notifications that the end-to-end central recorded through the
// parser of incyclist-devices, an indoor-cycling app's device library, as the
// app does with each value it receives, and prints what the app then shows.
//
// Usage: node readings.js cp|hr NODE_MODULES_DIR CENTRAL_EVENTS_JSONL
// Prints one JSON object per notification, in order:
//   cp: {"t": arrival time, "hex": value, "power": watts, "cadence": rpm or null}
//   hr: {"t": arrival time, "hex": value, "heartrate": bpm, "rr": seconds or null,
//        "shown": what the app's adapter maps for display}
'use strict';
const fs = require('fs');
const path = require('path');

// Per kind: the library's folder, the characteristic, the central's event, and
// what the app takes from the parsed value and from its adapter's mapping.
const kinds = {
    cp: {
        dir: 'cp',
        measurement: '00002a63-0000-1000-8000-00805f9b34fb',
        event: 'notify',
        fields: (data, shown) => ({
            power: shown ? shown.power : null,
            cadence: shown && shown.pedalRpm !== undefined ? shown.pedalRpm : null,
        }),
    },
    hr: {
        dir: 'hr',
        measurement: '00002a37-0000-1000-8000-00805f9b34fb',
        event: 'hr-notify',
        fields: (data, shown) => ({
            heartrate: data ? data.heartrate : null,
            rr: data && data.rr !== undefined ? data.rr : null,
            shown: shown ? shown.heartrate : null,
        }),
    },
};

const [kindName, modules, events] = process.argv.slice(2);
const kind = kinds[kindName];
if (!kind || !modules || !events) {
    console.error('usage: node readings.js cp|hr NODE_MODULES_DIR CENTRAL_EVENTS_JSONL');
    process.exit(2);
}
// The package's entry point also loads its serial-port mocks, which need its
// development packages; the BLE devices' own files load without them.
const dir = path.resolve(modules, 'incyclist-devices', 'lib', 'cjs', 'ble', kind.dir);
const Sensor = require(path.join(dir, 'sensor.js')).default;
const Adapter = require(path.join(dir, 'adapter.js')).default;

const sensor = new Sensor(null, { logger: { logEvent() {} } });
let data;
sensor.on('data', (d) => { data = d; });
for (const line of fs.readFileSync(events, 'utf8').split('\n')) {
    if (!line) {
        continue;
    }
    const e = JSON.parse(line);
    if (e.ev !== kind.event) {
        continue;
    }
    data = undefined;
    sensor.onData(kind.measurement, Buffer.from(e.hex, 'hex'));
    // The adapter's mapping is what the app displays.
    const shown = data && Adapter.prototype.mapData.call(null, data);
    console.log(JSON.stringify({ t: e.t, hex: e.hex, ...kind.fields(data, shown) }));
}
