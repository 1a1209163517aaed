// Feeds the Cycling Power Measurement notifications that the end-to-end
// central recorded through the Cycling Power parser of incyclist-devices, an
// indoor-cycling app's device library, as the app does with each value it
// receives, and prints what the app then shows.
//
// Usage: node cp-readings.js NODE_MODULES_DIR CENTRAL_EVENTS_JSONL
// Prints one JSON object per notification, in order:
// {"t": arrival time, "hex": value, "power": watts, "cadence": rpm or null}.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, events] = process.argv.slice(2);
if (!modules || !events) {
    console.error('usage: node cp-readings.js NODE_MODULES_DIR CENTRAL_EVENTS_JSONL');
    process.exit(2);
}
// The package's entry point also loads its serial-port mocks, which need its
// development packages; the BLE power meter's own files load without them.
const cp = path.resolve(modules, 'incyclist-devices', 'lib', 'cjs', 'ble', 'cp');
const Sensor = require(path.join(cp, 'sensor.js')).default;
const Adapter = require(path.join(cp, 'adapter.js')).default;

const measurement = '00002a63-0000-1000-8000-00805f9b34fb';
const sensor = new Sensor(null, { logger: { logEvent() {} } });
let data;
sensor.on('data', (d) => { data = d; });
for (const line of fs.readFileSync(events, 'utf8').split('\n')) {
    if (!line) {
        continue;
    }
    const e = JSON.parse(line);
    if (e.ev !== 'notify') {
        continue;
    }
    data = undefined;
    sensor.onData(measurement, Buffer.from(e.hex, 'hex'));
    // The power meter adapter's mapping is what the app displays.
    const shown = data && Adapter.prototype.mapData.call(null, data);
    console.log(JSON.stringify({
        t: e.t,
        hex: e.hex,
        power: shown ? shown.power : null,
        cadence: shown && shown.pedalRpm !== undefined ? shown.pedalRpm : null,
    }));
}
