// The @grpc/grpc-js client against a running server: every kind of call, messages at and over
// the 4 MiB limit, cancel, a deadline and many calls at once on one connection. Prints one line
// per case, "ok <case>" or "not ok <case>: <why>"; grpc_js_test.py runs it and reads the lines.
//
//   NODE_PATH=<build>/examples/node/node_modules node grpc_js_client.cjs 127.0.0.1:50051
'use strict';

const assert = require('assert');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const PROTO = path.join(__dirname, '..', '..', 'proto', 'orvanel', 'v1', 'orvanel.proto');
const OPEN = '9223372036854775807';
const NODE = 1;
const LIMIT = 4194304;

const definition = protoLoader.loadSync(PROTO, { keepCase: true, longs: String, defaults: true, oneofs: true });
const service = definition['orvanel.v1.Orvanel'];
const { Orvanel } = grpc.loadPackageDefinition(definition).orvanel.v1;

const address = process.argv[2];
// One client is one HTTP/2 connection; replies near 4 MiB carry a header besides the body.
const client = new Orvanel(address, grpc.credentials.createInsecure(),
  { 'grpc.max_receive_message_length': 2 * LIMIT });
const run = `js-${process.pid}-${Date.now()}`;

function unary(method, request, options = {}) {
  return new Promise((resolve, reject) =>
    client[method](request, new grpc.Metadata(), options, (err, reply) => (err ? reject(err) : resolve(reply))));
}

async function collect(stream) {
  const items = [];
  for await (const item of stream) items.push(item);
  return items;
}

async function failure(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  throw new Error('the call succeeded');
}

function record(tag, body = Buffer.from(tag)) {
  return {
    header: { kind: NODE, valid_at: '1000', invalid_at: OPEN },
    body,
    properties: [{ key: 'tag', value: { string_value: tag } }],
  };
}

// Records of kind Node: the cases run one after another on a server of their own, so a
// difference tells what a case wrote (BulkInsert keeps no properties to find them by).
async function nodes() {
  return Number((await unary('CountRecords', { kind: NODE })).count);
}

function bigBody(i) {
  return Buffer.alloc(64 * 1024, i);
}

function find(tag) {
  return client.FindByProperty({ record_kind: NODE, property_name: 'tag', property_value: Buffer.from(tag) });
}

// A CreateRequest of exactly `size` bytes on the wire (before the 5-byte frame prefix).
function createOfSize(tag, size) {
  // All but the body; a body of 2 to 256 MiB takes a tag byte and a 4-byte length besides.
  const rest = service.CreateRecord.requestSerialize(record(tag, Buffer.alloc(1))).length - 3;
  const request = record(tag, Buffer.alloc(size - rest - 5, 7));
  assert.strictEqual(service.CreateRecord.requestSerialize(request).length, size);
  return request;
}

const cases = {
  async unary() {
    const ping = await unary('Ping', {});
    assert.strictEqual(ping.server_protocol_major, 1);
    const created = await unary('CreateRecord', record(`${run}-unary`));
    const found = await unary('LookupByRid', { rid: created.rid });
    assert.strictEqual(found.body.toString(), `${run}-unary`);
    const missing = await failure(unary('LookupByRid', { rid: '999999999' }));
    assert.strictEqual(missing.code, grpc.status.NOT_FOUND);
  },

  async client_streaming() {
    const before = await nodes();
    const reply = await new Promise((resolve, reject) => {
      const call = client.BulkInsert((err, r) => (err ? reject(err) : resolve(r)));
      for (let i = 0; i < 100; ++i) call.write(record(`${run}-bulk`));
      call.end();
    });
    assert.strictEqual(reply.inserted, '100');
    assert.strictEqual(await nodes() - before, 100);
  },

  async server_streaming() {
    // 3.2 MiB in all, more than the flow-control windows let through at once.
    await Promise.all(Array.from({ length: 50 }, (_, i) => unary('CreateRecord', record(`${run}-found`, bigBody(i)))));
    const found = await collect(find(`${run}-found`));
    assert.strictEqual(found.length, 50);
    assert.deepStrictEqual(found.map((r) => r.body[0]).sort((a, b) => a - b), Array.from({ length: 50 }, (_, i) => i));
    assert.ok(found.every((r) => r.body.equals(bigBody(r.body[0]))));
  },

  async bidirectional() {
    // Each item is sent only after the reply to the one before has come back.
    const tag = `${run}-bidi`;
    const before = await nodes();
    const call = client.InsertStream();
    const seqs = [];
    await new Promise((resolve, reject) => {
      call.on('data', (ack) => {
        seqs.push(Number(ack.inserted));
        if (seqs.length < 20) call.write(record(tag));
        else call.end();
      });
      call.on('error', reject);
      call.on('end', resolve);
      call.write(record(tag));
    });
    assert.deepStrictEqual(seqs, Array.from({ length: 20 }, (_, i) => i + 1));
    assert.strictEqual(await nodes() - before, 20);
  },

  async messages_at_and_over_the_limit() {
    const tag = `${run}-big`;
    const before = await nodes();
    const atLimit = createOfSize(tag, LIMIT);
    const created = await unary('CreateRecord', atLimit);
    const found = await unary('LookupByRid', { rid: created.rid });
    assert.ok(found.body.equals(atLimit.body));
    // Refused from the frame prefix, while the client may still be sending the body.
    const over = await failure(unary('CreateRecord', createOfSize(tag, LIMIT + 1)));
    assert.strictEqual(over.code, grpc.status.OUT_OF_RANGE);
    assert.strictEqual(over.details,
      'Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes');
    const streamed = await failure(new Promise((resolve, reject) => {
      const call = client.BulkInsert((err, r) => (err ? reject(err) : resolve(r)));
      call.write(record(tag));
      call.write(createOfSize(tag, LIMIT + 1));
      call.end();
    }));
    assert.strictEqual(streamed.code, grpc.status.OUT_OF_RANGE);
    assert.strictEqual(await nodes() - before, 1);
  },

  async cancel() {
    // An upload cancelled before its end writes nothing.
    const before = await nodes();
    const call = client.BulkInsert(() => {});
    const ended = new Promise((resolve) => call.on('status', resolve));
    for (let i = 0; i < 10; ++i) call.write(record(`${run}-cancel`));
    call.cancel();
    assert.strictEqual((await ended).code, grpc.status.CANCELLED);
    // A server stream cancelled after its first item, while most of it is still to come.
    const stream = find(`${run}-found`);
    const status = await new Promise((resolve) => {
      stream.once('data', () => stream.cancel());
      stream.on('error', () => {});
      stream.on('status', resolve);
    });
    assert.strictEqual(status.code, grpc.status.CANCELLED);
    assert.strictEqual(await nodes(), before);
    await unary('Ping', {});
  },

  async deadline() {
    // An upload that never ends: its deadline ends it, from either side. On its own deadline the
    // client half-closes the stream before it resets it, so the server may have had the whole
    // request and stored it before the reset came: only the server's deadline stores nothing.
    const before = await nodes();
    const err = await failure(new Promise((resolve, reject) => {
      const call = client.BulkInsert({ deadline: Date.now() + 200 }, (e, r) => (e ? reject(e) : resolve(r)));
      call.write(record(`${run}-deadline`));
    }));
    const fromServer = err.code === grpc.status.CANCELLED && err.details === 'Timeout expired';
    assert.ok(err.code === grpc.status.DEADLINE_EXCEEDED || fromServer, `${err.code} ${err.details}`);
    if (fromServer) assert.strictEqual(await nodes(), before);
    await unary('Ping', {});
  },

  async many_calls_on_one_connection() {
    const pings = await Promise.all(Array.from({ length: 200 }, () => unary('Ping', {})));
    assert.ok(pings.every((p) => p.server_protocol_major === 1));
  },
};

async function main() {
  let failed = 0;
  for (const [name, test] of Object.entries(cases)) {
    try {
      await test();
      console.log(`ok ${name}`);
    } catch (err) {
      failed += 1;
      console.log(`not ok ${name}: ${(err.stack || String(err)).replace(/\n/g, ' | ')}`);
    }
  }
  client.close();
  process.exit(failed ? 1 : 0);
}

main();
