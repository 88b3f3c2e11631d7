// Checks the C++ v1 layer against the JavaScript Y-CRDT library (the pinned package in this
// folder): random 2-4-client histories, merged in causal and shuffled order, lone-update state
// vectors, and fuzzed updates whose acceptance must agree with the library's.
// Usage: node oracle.cjs <oracle_tool>   (YDOC_ORACLE_SEED, _HISTORIES, _FUZZ override)
'use strict'
const Y = require('yjs')
const { spawnSync } = require('child_process')

const tool = process.argv[2]
const seed = Number(process.env.YDOC_ORACLE_SEED || 41)
const historyCount = Number(process.env.YDOC_ORACLE_HISTORIES || 24)
const fuzzCount = Number(process.env.YDOC_ORACLE_FUZZ || 400)
const REMOTE = Symbol('remote')

// Refusals that the library does not make but ours does, on purpose.
const STRICTER = [
  'integer above 2^53-1', 'integer encoding too long', 'zero-length struct', 'zero-length delete range',
  'clock range past 2^53-1', 'Any nesting deeper than 10000', 'JSON nesting deeper than 10000', 'origin at or after its own struct',
  'right origin at or after its own struct', 'parent at or after its own struct'
]

function makeRandom (s) {
  let a = s >>> 0
  const next = () => {
    a = (a + 0x6D2B79F5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  const int = n => Math.floor(next() * n)
  return { next, int, pick: arr => arr[int(arr.length)] }
}
const rnd = makeRandom(seed)

const PIECES = ['a', 'b', 'xyz', ' ', 'é', 'ß', '日本', '😀', '𝄞', 'a😀b', '🎉🎉', '\n']
const text = () => Array.from({ length: 1 + rnd.int(4) }, () => rnd.pick(PIECES)).join('')
function anyValue (depth = 0, bigint = true) {
  switch (rnd.int(depth > 2 ? 7 : 10)) {
    case 0: return rnd.int(100)
    case 1: return rnd.int(2) ? -rnd.int(1e6) : 2 ** 40 + rnd.int(1000)
    case 2: return rnd.pick([1.5, -0.25, Math.PI, 1e300])
    case 3: return text()
    case 4: return rnd.int(2) === 0
    case 5: return null
    case 6: return bigint ? BigInt(rnd.int(1e9)) * 1000000007n : 7
    case 7: return Array.from({ length: rnd.int(4) }, () => anyValue(depth + 1))
    case 8: return Object.fromEntries(Array.from({ length: rnd.int(4) }, (_, i) => ['k' + i + text(), anyValue(depth + 1)]))
    default: return new Uint8Array([rnd.int(256), rnd.int(256)])
  }
}

// One history: clients editing their own documents, syncing now and then, sometimes sending
// their whole state; the updates are what the clients would have sent, in causal order.
function makeHistory () {
  const gc = rnd.int(2) === 0
  const clients = 2 + rnd.int(3)
  const docs = []
  const updates = []
  for (let i = 0; i < clients; i++) {
    const d = new Y.Doc({ gc })
    d.clientID = 1 + rnd.int(2 ** 31) + (rnd.int(2) ? 2 ** 40 : 0)
    d.on('update', (u, origin) => { if (origin !== REMOTE) updates.push(u) })
    docs.push(d)
  }
  const sync = (a, b) => Y.applyUpdate(b, Y.encodeStateAsUpdate(a, Y.encodeStateVector(b)), REMOTE)
  const steps = 20 + rnd.int(40)
  for (let s = 0; s < steps; s++) {
    const d = rnd.pick(docs)
    const t = d.getText('text')
    const m = d.getMap('map')
    const arr = d.getArray('array')
    const xml = d.getXmlFragment('xml')
    switch (rnd.int(15)) {
      case 0: case 1: case 2: t.insert(rnd.int(t.length + 1), text(), rnd.int(4) ? undefined : { bold: true }); break
      case 3: if (t.length > 0) { const at = rnd.int(t.length); t.delete(at, 1 + rnd.int(Math.min(5, t.length - at))) } break
      case 4: if (t.length > 0) { t.format(rnd.int(t.length), 1 + rnd.int(3), rnd.pick([{ bold: true }, { color: '#f00' }, { bold: null }])) } else { t.insertEmbed(0, { image: 'x.png' }) } break
      case 5: m.set('k' + rnd.int(5), anyValue()); break
      case 6: m.delete('k' + rnd.int(5)); break
      case 7: arr.insert(rnd.int(arr.length + 1), Array.from({ length: 1 + rnd.int(3) }, () => anyValue(1, false))); break
      case 8: if (arr.length > 0) { const at = rnd.int(arr.length); arr.delete(at, 1 + rnd.int(Math.min(3, arr.length - at))) } break
      case 9: {
        const el = new Y.XmlElement(rnd.pick(['p', 'h1']))
        el.setAttribute('class', text())
        const xt = new Y.XmlText()
        xt.insert(0, text())
        el.insert(0, [xt])
        xml.insert(rnd.int(xml.length + 1), rnd.int(3) ? [el] : [new Y.XmlText('tail')])
        break
      }
      case 10: {
        const nested = rnd.int(2) ? new Y.Map() : new Y.Array()
        arr.insert(0, [nested])
        if (nested instanceof Y.Map) nested.set('n', anyValue()); else nested.insert(0, [anyValue(1, false)])
        break
      }
      case 11: m.set('sub' + rnd.int(3), new Y.Doc({ guid: 'g' + rnd.int(1e6), meta: rnd.int(2) ? { n: 1 } : undefined })); break
      case 12: { const a = rnd.pick(docs); const b = rnd.pick(docs); if (a !== b) sync(a, b); break }
      case 13: { // an insert inside a surrogate pair splits the item; the whole state then holds both halves
        const at = rnd.int(t.length + 1)
        t.insert(at, 'x😀y')
        t.insert(at + 2, 'q')
        updates.push(Y.encodeStateAsUpdate(d))
        break
      }
      default: updates.push(Y.encodeStateAsUpdate(d)); break
    }
  }
  // A merged batch of some of the updates so far: non-contiguous clocks make Skip structs.
  if (updates.length > 4) {
    const some = updates.filter(() => rnd.int(3) === 0)
    if (some.length > 1) updates.push(Y.mergeUpdates(some))
  }
  return updates
}

function shuffled (list) {
  const out = list.slice()
  for (let i = out.length - 1; i > 0; i--) { const j = rnd.int(i + 1); [out[i], out[j]] = [out[j], out[i]] }
  return out
}

function applied (updates) {
  const d = new Y.Doc()
  for (const u of updates) Y.applyUpdate(d, u)
  return d
}
// A merge that cuts through a surrogate pair leaves U+FFFD in both halves, as the library's
// merge does; `loose` compares texts with astral characters and U+FFFD masked.
const mask = v => v.replace(/[\u{10000}-\u{10FFFF}]/gu, '??').replace(/[\uFFFD\uD800-\uDFFF]/g, '?')
function content (d, loose = false) {
  // Map entries sorted (their order follows integration order), subdocuments by guid and meta.
  const entries = Array.from(d.getMap('map').entries()).sort((a, b) => a[0] < b[0] ? -1 : 1)
    .map(([k, v]) => [k, v instanceof Y.Doc ? { subdoc: v.guid, meta: v.meta } : v instanceof Y.AbstractType ? v.toJSON() : v])
  const out = {
    text: d.getText('text').toDelta(),
    map: entries,
    array: d.getArray('array').toJSON(),
    xml: d.getXmlFragment('xml').toString()
  }
  return JSON.stringify(out, (k, v) => v instanceof Uint8Array ? Array.from(v) : typeof v === 'bigint' ? v.toString() + 'n'
    : loose && typeof v === 'string' ? mask(v) : v)
}
const hex = u => Buffer.from(u).toString('hex')
const sameBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0
function svEntries (sv) {
  return JSON.stringify(Array.from(Y.decodeStateVector(sv).entries()).sort((a, b) => b[0] - a[0]))
}

// Everything is asked of the tool in one run; each request carries its own check.
const requests = []
const ask = (op, items, check) => requests.push({ op, items, check })
const failures = []
const fail = (what, detail) => { if (failures.length < 20) failures.push(what + ': ' + detail) }

function yjsAccepts (u) {
  try {
    const d = new Y.Doc()
    Y.applyUpdate(d, u)
    Y.mergeUpdates([u, u])
    return { ok: true, sv: Y.encodeStateVector(d) }
  } catch (e) {
    return { ok: false, why: e.message }
  }
}

function mutate (u, pool) {
  const b = Uint8Array.from(u)
  switch (rnd.int(3)) {
    case 0: return b.slice(0, rnd.int(b.length))
    case 1: for (let i = 1 + rnd.int(3); i > 0; i--) b[rnd.int(b.length)] ^= 1 << rnd.int(8); return b
    default: {
      const other = rnd.pick(pool)
      const from = rnd.int(other.length)
      const chunk = other.slice(from, from + 1 + rnd.int(12))
      const at = rnd.int(b.length)
      const cut = rnd.int(3) === 0 ? 0 : rnd.int(8)
      return Uint8Array.from([...b.slice(0, at), ...chunk, ...b.slice(at + cut)])
    }
  }
}

const pool = []
let identical = 0
for (let h = 0; h < historyCount; h++) {
  const updates = makeHistory()
  const source = content(applied(updates), true)
  pool.push(...updates)
  // Our merge, applied to a fresh document, gives the source's content and the library merge's
  // document; in causal order also the same encoded state. The library orders a GC and an item
  // that start at the same id inconsistently (its sort comparator calls each less than the
  // other) where ours lets the earlier update win: the bytes may then differ, the documents not.
  const checkMerge = (list, label, sameState) => {
    const theirs = Y.mergeUpdates(list)
    ask('M', list, (ok, body) => {
      if (!ok) return fail(label + ' merge refused', body.toString())
      if (sameBytes(body, theirs)) identical++
      const d = applied([body])
      const viaLibrary = applied([theirs])
      if (content(d, true) !== source) fail(label + ' merged content differs', `history ${h}`)
      if (content(d) !== content(viaLibrary)) fail(label + ' merged content differs from the library merge', `history ${h}`)
      if (sameState && !sameBytes(Y.encodeStateAsUpdate(d), Y.encodeStateAsUpdate(viaLibrary))) {
        fail(label + ' merged state differs', `history ${h}`)
      }
    })
    return theirs
  }
  checkMerge(updates, 'causal', true)
  const theirsMixed = checkMerge(shuffled(updates), 'shuffled', false)
  for (const u of [...updates, theirsMixed]) {
    const want = svEntries(Y.encodeStateVector(applied([u])))
    ask('S', [u], (ok, body) => {
      if (!ok) return fail('update refused', body.toString() + ' ' + hex(u))
      if (svEntries(body) !== want) fail('lone state vector differs', `${svEntries(body)} vs ${want} for ${hex(u)}`)
    })
  }
}
ask('M', [], (ok, body) => { if (!ok || hex(body) !== '0000') fail('empty merge', hex(body)) })

let agreed = 0
let stricter = 0
for (let i = 0; i < fuzzCount; i++) {
  const base = rnd.pick(pool)
  const m = mutate(base, pool)
  const theirs = yjsAccepts(m)
  ask('S', [m], (ok, body) => {
    if (ok && !theirs.ok) return fail('accepted what the library refuses', `${theirs.why} ${hex(m)}`)
    if (!ok) {
      const why = body.toString()
      if (!/ at byte \d+$/.test(why)) fail('refusal without offset', why)
      if (theirs.ok) {
        if (!STRICTER.some(s => why.startsWith(s))) return fail('refused what the library accepts', `${why} ${hex(m)}`)
        stricter++
      }
      return agreed++
    }
    if (svEntries(body) !== svEntries(theirs.sv)) return fail('fuzzed state vector differs', hex(m))
    agreed++
  })
  // Accepted mutants merge like the library does (compared as the documents they make).
  if (theirs.ok) {
    const other = rnd.pick(pool)
    let want = null
    try { want = Y.encodeStateAsUpdate(applied([Y.mergeUpdates([m, other])])) } catch (e) { continue }
    ask('M', [m, other], (ok, body) => {
      if (!ok) return
      let got = null
      try { got = Y.encodeStateAsUpdate(applied([body])) } catch (e) { return fail('our merge unreadable', e.message + ' ' + hex(m)) }
      if (!sameBytes(got, want)) fail('fuzzed merge differs', hex(m) + ' + ' + hex(other))
    })
  }
}

// Well-formed but unusual updates, written byte by byte: clients listed twice, sections that
// start past clock 0, Skip gaps, origins into other clients (dependency chains and cycles),
// parents by id. Lone-update vectors and merges must match the library exactly.
function varuint (out, v) {
  while (v >= 0x80) { out.push((v % 0x80) | 0x80); v = Math.floor(v / 0x80) }
  out.push(v)
}
function syntheticUpdate (withGc) {
  const out = []
  const clients = [3, 5, 8]
  const sections = 1 + rnd.int(3)
  varuint(out, sections)
  for (let s = 0; s < sections; s++) {
    const client = rnd.pick(clients)
    let clock = rnd.int(4) ? 0 : 1 + rnd.int(3)
    const count = 1 + rnd.int(4)
    varuint(out, count); varuint(out, client); varuint(out, clock)
    for (let i = 0; i < count; i++) {
      const kind = rnd.int(8)
      if (kind <= 1 && (withGc || kind === 1)) { out.push(kind === 0 ? 0 : 10); const len = 1 + rnd.int(3); varuint(out, len); clock += len; continue }
      const ref = () => { const c = rnd.pick(clients); return [c, c === client ? (clock > 0 ? rnd.int(clock) : null) : rnd.int(6)] }
      let origin = rnd.int(2) ? ref() : null
      let right = rnd.int(4) === 0 ? ref() : null
      if (origin && origin[1] === null) origin = null
      if (right && right[1] === null) right = null
      const any = rnd.int(3) === 0
      out.push((any ? 8 : 4) | (origin ? 0x80 : 0) | (right ? 0x40 : 0))
      if (origin) { varuint(out, origin[0]); varuint(out, origin[1]) }
      if (right) { varuint(out, right[0]); varuint(out, right[1]) }
      if (!origin && !right) {
        const parent = rnd.int(3) === 0 ? ref() : null
        if (parent && parent[1] !== null) { out.push(0); varuint(out, parent[0]); varuint(out, parent[1]) } else { out.push(1, 1, 0x74) }
      }
      const len = 1 + rnd.int(3)
      if (any) { varuint(out, len); for (let k = 0; k < len; k++) out.push(120) } else { varuint(out, len); for (let k = 0; k < len; k++) out.push(0x61 + k) }
      clock += len
    }
  }
  const dsClients = rnd.int(3)
  varuint(out, dsClients)
  for (let d = 0; d < dsClients; d++) {
    varuint(out, rnd.pick(clients)); varuint(out, 1); varuint(out, rnd.int(6)); varuint(out, 1 + rnd.int(3))
  }
  return new Uint8Array(out)
}
const synthetic = Array.from({ length: 300 }, () => syntheticUpdate(true))
for (const u of synthetic) {
  const theirs = yjsAccepts(u)
  ask('S', [u], (ok, body) => {
    if (ok !== theirs.ok) return fail('synthetic acceptance differs', `${ok ? 'ours accepts' : body.toString()} / ${theirs.why} ${hex(u)}`)
    if (ok && svEntries(body) !== svEntries(theirs.sv)) fail('synthetic state vector differs', `${svEntries(body)} vs ${svEntries(theirs.sv)} for ${hex(u)}`)
  })
}
// Without GCs no two sources tie inconsistently, so the bytes must be the library's.
const gcFree = Array.from({ length: 100 }, () => syntheticUpdate(false))
for (let i = 0; i < 300; i++) {
  const pair = [rnd.pick(gcFree), rnd.pick(gcFree), rnd.pick(gcFree)].slice(0, 2 + rnd.int(2))
  let want
  try { want = Y.mergeUpdates(pair) } catch (e) { continue }
  ask('M', pair, (ok, body) => {
    if (ok && !sameBytes(body, want)) fail('synthetic merge differs', pair.map(hex).join(' + '))
  })
}

// A first writer that ends inside a surrogate pair of a later item: both halves become U+FFFD.
{
  const rootText = str => { const b = Buffer.from(str, 'utf8'); return new Uint8Array([1, 1, 5, 0, 4, 1, 1, 0x74, b.length, ...b, 0]) }
  const pair = [rootText('x\uFFFD'), rootText('x😀y')]
  const want = Y.mergeUpdates(pair)
  ask('M', pair, (ok, body) => { if (!ok || !sameBytes(body, want)) fail('cut inside a surrogate pair', hex(body)) })
}

// One run of the tool for all requests.
const frames = []
const u32 = n => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b }
for (const r of requests) {
  frames.push(Buffer.from([r.op.charCodeAt(0)]), u32(r.items.length))
  for (const it of r.items) frames.push(u32(it.length), Buffer.from(it))
}
const run = spawnSync(tool, [], { input: Buffer.concat(frames), maxBuffer: 1 << 30 })
if (run.status !== 0) {
  console.error('oracle tool failed:', run.status, run.signal, run.stderr && run.stderr.toString().slice(0, 4000))
  process.exit(1)
}
let p = 0
const out = run.stdout
for (const r of requests) {
  const ok = out[p] === 1
  const len = out.readUInt32LE(p + 1)
  const body = out.subarray(p + 5, p + 5 + len)
  p += 5 + len
  r.check(ok, ok ? new Uint8Array(body) : body)
}
if (p !== out.length) fail('answers', `${out.length - p} stray bytes`)
for (const f of failures) console.error('FAIL ' + f)
console.log(`${requests.length} requests; ${identical} of ${2 * historyCount} history merges byte-identical to the library's; ` +
  `${agreed} fuzzed updates agreed (${stricter} refused on stricter grounds)`)
process.exit(failures.length === 0 ? 0 : 1)
