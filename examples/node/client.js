// A Node client of orvanel.v1 with @grpc/grpc-js: create a record, look it up, and read a
// server stream (FindByProperty). Install the pinned packages once, then run it against a server:
//
//   cd examples/node && npm ci && node client.js [127.0.0.1:50051]
//
// keepCase keeps the .proto's field names (start_rid, property_value); without it proto-loader
// renames them to camelCase. longs: String hands 64-bit fields (record ids, times) over as
// decimal text, since a JavaScript number cannot hold them exactly.
'use strict';

const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const PROTO = path.join(__dirname, '..', '..', 'proto', 'orvanel', 'v1', 'orvanel.proto');
const OPEN = '9223372036854775807'; // invalid_at of a record that is still valid
const NODE = 1;

const definition = protoLoader.loadSync(PROTO, { keepCase: true, longs: String, defaults: true, oneofs: true });
const { Orvanel } = grpc.loadPackageDefinition(definition).orvanel.v1;

function unary(client, method, request) {
  return new Promise((resolve, reject) =>
    client[method](request, (err, reply) => (err ? reject(err) : resolve(reply))));
}

function collect(stream) {
  return new Promise((resolve, reject) => {
    const items = [];
    stream.on('data', (item) => items.push(item));
    stream.on('error', reject);
    stream.on('end', () => resolve(items));
  });
}

function ridText(rid) {
  const n = BigInt(rid);
  return `#${n >> 48n}:${n & ((1n << 48n) - 1n)}`;
}

async function main(address) {
  const client = new Orvanel(address, grpc.credentials.createInsecure());
  const tag = `node-${Date.now()}`;
  const validAt = String(BigInt(Date.now()) * 1000n); // microseconds since the Unix epoch

  const created = await unary(client, 'CreateRecord', {
    header: { kind: NODE, valid_at: validAt, invalid_at: OPEN },
    body: Buffer.from('hello from node'),
    properties: [
      { key: 'id', value: { string_value: tag } },
      { key: 'visits', value: { int_value: 3 } },
    ],
  });
  console.log('created', ridText(created.rid));

  const record = await unary(client, 'LookupByRid', { rid: created.rid });
  const visits = record.properties.find((p) => p.key === 'visits').value;
  console.log('looked up', ridText(record.header.rid), 'body', record.body.toString(), 'visits', visits.int_value);

  // A server stream: every Node whose "id" property is our tag. Values compare as text.
  const found = await collect(client.FindByProperty({
    record_kind: NODE, property_name: 'id', property_value: Buffer.from(tag),
  }));
  console.log('found', found.map((r) => ridText(r.header.rid)).join(' '));

  try {
    await unary(client, 'LookupByRid', { rid: '999999999' });
  } catch (err) {
    console.log('missing record:', grpc.status[err.code], err.details);
  }
  client.close();
}

main(process.argv[2] || '127.0.0.1:50051').catch((err) => {
  console.error(err);
  process.exit(1);
});
