// Loads fsjson-lines' lines of a tree whose names are not UTF-8 into DuckDB:
// one row a node, every path distinct and as the lines have it; then runs
// each SQL recipe of the pages given (the README, doc/lines.md) on them, on
// what fsjson-lines --diff found between two snapshots of the tree and on its
// lines with --tree --physical, where a hard link is counted once.
// Usage: node check.mjs PAGE... FSJSON FSJSON_LINES
import { DuckDBInstance } from '@duckdb/node-api';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const args = process.argv.slice(2).map((arg) => path.resolve(arg));
const [fsjson, fsjsonLines] = args.slice(-2);
const pages = args.slice(0, -2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'fsjson-duckdb-'));
const tree = path.join(work, 'tree');
fs.mkdirSync(tree);
fs.mkdirSync(path.join(tree, 'sub'));
const names = [];
for (let byte = 0x80; byte <= 0xff; ++byte) names.push(Buffer.from([0x61, byte]));
names.push(Buffer.from([0xed, 0xa0, 0x80]), Buffer.from([0xc0, 0x80]),
           Buffer.from([0xf4, 0x90, 0x80, 0x80]), Buffer.from('\uf7ff', 'utf8'),
           Buffer.from('é', 'utf8'));
names.forEach((name, i) => {
  const dir = i % 2 ? Buffer.from(path.join(tree, 'sub') + '/') : Buffer.from(tree + '/');
  fs.writeFileSync(Buffer.concat([dir, name]), 'x'.repeat(i % 9));
});
// A file of its own content with a second name.
fs.writeFileSync(path.join(tree, 'linked'), 'linked content');
fs.linkSync(path.join(tree, 'linked'), path.join(tree, 'sub', 'linked-too'));

const snapshot = (file) => {
  const doc = path.join(work, 'doc.json');
  fs.writeFileSync(doc, execFileSync(fsjson, ['-c', tree]));
  fs.writeFileSync(path.join(work, file), execFileSync(fsjsonLines, ['--stable', doc]));
  return fs.readFileSync(path.join(work, file), 'utf8').split('\n').filter((l) => l !== '');
};
const lines = snapshot('snapshot.jsonl');
fs.copyFileSync(path.join(work, 'snapshot.jsonl'), path.join(work, 'before.jsonl'));
fs.chmodSync(Buffer.concat([Buffer.from(tree + '/'), names[0]]), 0o600);
fs.unlinkSync(Buffer.concat([Buffer.from(path.join(tree, 'sub') + '/'), names[1]]));
fs.writeFileSync(path.join(tree, 'new'), 'new');
snapshot('after.jsonl');
// --diff exits with 1 when something differs.
const diff = spawnSync(fsjsonLines, ['--diff', 'before.jsonl', 'after.jsonl'], { cwd: work });
if (diff.status !== 1) throw new Error(`--diff: status ${diff.status}: ${diff.stderr}`);
fs.writeFileSync(path.join(work, 'changes-2027-01-01.jsonl'), diff.stdout);
fs.writeFileSync(path.join(work, 'physical.jsonl'),
                 execFileSync(fsjsonLines, ['--tree', tree, '--physical']));
const physical = fs.readFileSync(path.join(work, 'physical.jsonl'), 'utf8').split('\n')
  .filter((l) => l !== '').map((l) => JSON.parse(l));
const regular = physical.filter((line) => line.type === 'regular');

process.chdir(work);
const db = await DuckDBInstance.create(':memory:');
const connection = await db.connect();
const rows = async (sql) => (await connection.runAndReadAll(sql)).getRowObjects();
let failed = 0;
const expect = (ok, what) => {
  if (!ok) {
    console.log(`FAIL: ${what}`);
    ++failed;
  }
};

const [counts] = await rows(
  "SELECT count(*) AS nodes, count(DISTINCT path) AS paths FROM read_json_auto('snapshot.jsonl')");
expect(Number(counts.nodes) === lines.length, `${counts.nodes} rows for ${lines.length} lines`);
expect(Number(counts.paths) === lines.length, `${counts.paths} distinct paths`);
const loaded = new Set((await rows("SELECT path FROM read_json_auto('snapshot.jsonl')"))
  .map((row) => row.path));
expect(lines.every((line) => loaded.has(JSON.parse(line).path)), 'paths as the lines have them');
console.log(`snapshot: ${lines.length} lines, ${counts.nodes} rows, ${counts.paths} paths`);

const recipes = pages.flatMap((page) => [...fs.readFileSync(page, 'utf8')
  .matchAll(/```sql\n([\s\S]*?)```/g)].map((match) => match[1]));
expect(recipes.length >= 4, `${recipes.length} SQL recipes in ${pages.join(', ')}`);
for (const sql of recipes) {
  try {
    const result = await rows(sql);
    console.log(`${sql.split('\n')[0]} ... ${result.length} rows`);
    expect(result.length > 0, `no rows: ${sql}`);
    if (sql.includes('SELECT DISTINCT device, file_inode')) {
      // The one file with two names is counted once.
      const bytes = regular.reduce((sum, line) => sum + line.size, 0) - 'linked content'.length;
      expect(Number(result[0].objects) === regular.length - 1 && Number(result[0].bytes) === bytes,
             `objects ${result[0].objects}, bytes ${result[0].bytes}, of ${regular.length} files`);
    }
    if (sql.includes('count(DISTINCT [device, file_inode])')) {
      expect(result.every((row) => !row.paths.toString().includes('linked')),
             'the file with two names is no copy');
    }
    if (sql.includes('GROUP BY change')) {
      // One file of each kind; the directories changed too when a second
      // went by meanwhile.
      const kinds = Object.fromEntries(
        result.map((row) => [row.change, row.which.items ?? [...row.which]]));
      const files = (kind) => (kinds[kind] ?? []).filter((p) => p !== 'tree' && p !== 'tree/sub');
      expect(files('new').join() === 'tree/new' && files('gone').length === 1 &&
             files('changed').length === 1, `changes: ${JSON.stringify(kinds)}`);
    }
    if (sql.includes('unnest(members)')) {
      expect(result.some((row) => row.member === 'mode'), 'the mode among the members changed');
    }
  } catch (error) {
    expect(false, `${sql}: ${error.message}`);
  }
}
fs.rmSync(work, { recursive: true });
console.log(`${failed === 0 ? 1 : 0} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
