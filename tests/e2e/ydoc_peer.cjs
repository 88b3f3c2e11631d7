// A document peer for the end-to-end document tests, using the pinned Y-CRDT package.
//   node ydoc_peer.cjs history   prints {updates: [{client, hex}], content}: two clients editing
//                                text (astral characters, deletes), a map and an array, each
//                                local change as the update its client would send
//   node ydoc_peer.cjs read      reads a JSON list of hex updates from stdin, applies them to a
//                                fresh document and prints its content
'use strict'
const Y = require('yjs')

const REMOTE = Symbol('remote')
const content = (doc) => ({
  text: doc.getText('t').toString(),
  map: doc.getMap('m').toJSON(),
  arr: doc.getArray('a').toJSON()
})

function history () {
  const updates = []
  const peers = [101, 202].map((client) => {
    const doc = new Y.Doc({ gc: client === 101 })
    doc.clientID = client
    doc.on('update', (u, origin) => {
      if (origin !== REMOTE) updates.push({ client, hex: Buffer.from(u).toString('hex') })
    })
    return doc
  })
  const sync = () => {
    for (const a of peers) {
      for (const b of peers) {
        if (a !== b) Y.applyUpdate(b, Y.encodeStateAsUpdate(a, Y.encodeStateVector(b)), REMOTE)
      }
    }
  }
  const [a, b] = peers
  a.getText('t').insert(0, 'hello 🌍 world')
  sync()
  b.getText('t').insert(6, '😀!')
  a.getMap('m').set('k', { n: 1, list: [1, 'two', null] })
  sync()
  a.getText('t').delete(2, 3)
  b.getArray('a').insert(0, [1, 2, 3, 'x'])
  b.getMap('m').set('k2', true)
  sync()
  b.getArray('a').delete(1, 2)
  a.getText('t').format(0, 2, { bold: true })
  b.getText('t').insert(0, '🚀')
  sync()
  return { updates, content: content(a) }
}

function read () {
  const hexes = JSON.parse(require('fs').readFileSync(0, 'utf8'))
  const doc = new Y.Doc()
  for (const h of hexes) Y.applyUpdate(doc, Buffer.from(h, 'hex'))
  return content(doc)
}

const mode = process.argv[2]
process.stdout.write(JSON.stringify(mode === 'history' ? history() : read()))
