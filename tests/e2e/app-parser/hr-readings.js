// Feeds the Heart Rate Measurement notifications that the end-to-end central
// recorded through the heart-rate monitor parser of incyclist-devices, an
// indoor-cycling app's device library, as the app does with each value it
// receives, and prints what it then holds.
//
// Usage: node hr-readings.js NODE_MODULES_DIR CENTRAL_EVENTS_JSONL
// Prints one JSON object per notification, in order:
// {"t": arrival time, "hex": value, "heartrate": bpm, "rr": seconds or null,
//  "shown": what the app's adapter maps for display}.
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, events] = process.argv.slice(2);
if (!modules || !events) {
    console.error('usage: node hr-readings.js NODE_MODULES_DIR CENTRAL_EVENTS_JSONL');
    process.exit(2);
}
// As for the power meter: its own files, without the package's entry point.
const hr = path.resolve(modules, 'incyclist-devices', 'lib', 'cjs', 'ble', 'hr');
const Sensor = require(path.join(hr, 'sensor.js')).default;
const Adapter = require(path.join(hr, 'adapter.js')).default;

const measurement = '00002a37-0000-1000-8000-00805f9b34fb';
const sensor = new Sensor(null, { logger: { logEvent() {} } });
let data;
sensor.on('data', (d) => { data = d; });
for (const line of fs.readFileSync(events, 'utf8').split('\n')) {
    if (!line) {
        continue;
    }
    const e = JSON.parse(line);
    if (e.ev !== 'hr-notify') {
        continue;
    }
    data = undefined;
    sensor.onData(measurement, Buffer.from(e.hex, 'hex'));
    const shown = data && Adapter.prototype.mapData.call(null, data);
    console.log(JSON.stringify({
        t: e.t,
        hex: e.hex,
        heartrate: data ? data.heartrate : null,
        rr: data && data.rr !== undefined ? data.rr : null,
        shown: shown ? shown.heartrate : null,
    }));
}
