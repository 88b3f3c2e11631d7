// Two-client editing trace for the merge benchmark, made with the JavaScript Y-CRDT library.
//   node trace.cjs gen <file> [count]   writes the updates: u32 count, then u32 length + bytes each
//   node trace.cjs time <file> <runs>   prints the mean milliseconds of the library's mergeUpdates
'use strict'
const fs = require('fs')
const Y = require('yjs')

function read (file) {
  const buf = fs.readFileSync(file)
  const n = buf.readUInt32LE(0)
  const out = []
  for (let i = 0, p = 4; i < n; i++) {
    const len = buf.readUInt32LE(p)
    out.push(new Uint8Array(buf.subarray(p + 4, p + 4 + len)))
    p += 4 + len
  }
  return out
}

const [mode, file, arg] = process.argv.slice(2)
if (mode === 'gen') {
  const count = Number(arg || 20000)
  let seed = 7
  const rnd = n => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n }
  const docs = [new Y.Doc(), new Y.Doc()]
  docs[0].clientID = 1001
  docs[1].clientID = 2002
  const updates = []
  docs.forEach((d, i) => d.on('update', (u, origin) => {
    if (origin === 'remote') return
    updates.push(u)
    Y.applyUpdate(docs[1 - i], u, 'remote')
  }))
  while (updates.length < count) {
    const t = docs[rnd(2)].getText('t')
    if (t.length > 20 && rnd(5) === 0) t.delete(rnd(t.length - 1), 1)
    else t.insert(rnd(t.length + 1), 'abcdefgh😀'[rnd(9)] + (rnd(10) === 0 ? '😀' : ''))
  }
  const parts = [Buffer.alloc(4)]
  parts[0].writeUInt32LE(updates.length)
  for (const u of updates) {
    const len = Buffer.alloc(4)
    len.writeUInt32LE(u.length)
    parts.push(len, Buffer.from(u))
  }
  fs.writeFileSync(file, Buffer.concat(parts))
} else if (mode === 'time') {
  const updates = read(file)
  const runs = Number(arg || 3)
  Y.mergeUpdates(updates.slice(0, 100)) // warm up
  const start = performance.now()
  for (let i = 0; i < runs; i++) Y.mergeUpdates(updates)
  console.log(((performance.now() - start) / runs).toFixed(3))
} else {
  console.error('usage: trace.cjs gen|time <file> [count|runs]')
  process.exit(2)
}
