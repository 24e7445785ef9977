// Runs ML-KEM-768 operations through @noble/post-quantum, an independent
// implementation the C++ tests compare ours with. One operation per line on
// standard input, hex arguments, one hex result line each:
//   keygen <d || z>           -> <encapsulation key> <decapsulation key>
//   encaps <ek> <m>           -> <ciphertext> <shared secret>, or "refused"
//   decaps <dk> <ciphertext>  -> <shared secret>
// The package lives in tests/npm/ of the repository (scripts/setup installs
// it), or in the folder named by TARNIX_NPM_DIR.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const npmDir = process.env.TARNIX_NPM_DIR ?? join(here, '..', '..', '..', 'tests', 'npm');
const modulePath = join(npmDir, 'node_modules', '@noble', 'post-quantum', 'ml-kem.js');
if (!existsSync(modulePath)) {
  process.stderr.write(`@noble/post-quantum is not installed (${modulePath} is missing); ` +
                       'run scripts/setup\n');
  process.exit(2);
}
const { ml_kem768: kem } = await import(pathToFileURL(modulePath).href);

const fromHex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

const out = [];
for (const line of readFileSync(0, 'utf8').split('\n')) {
  const [op, ...args] = line.trim().split(/\s+/);
  if (!op) continue;
  if (op === 'keygen') {
    const { publicKey, secretKey } = kem.keygen(fromHex(args[0]));
    out.push(`${toHex(publicKey)} ${toHex(secretKey)}`);
  } else if (op === 'encaps') {
    try {
      const { cipherText, sharedSecret } = kem.encapsulate(fromHex(args[0]), fromHex(args[1]));
      out.push(`${toHex(cipherText)} ${toHex(sharedSecret)}`);
    } catch {
      out.push('refused');
    }
  } else if (op === 'decaps') {
    out.push(toHex(kem.decapsulate(fromHex(args[1]), fromHex(args[0]))));
  } else {
    process.stderr.write(`unknown operation: ${op}\n`);
    process.exit(2);
  }
}
process.stdout.write(out.join('\n') + '\n');
