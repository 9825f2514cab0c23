/*
 * Holds the SQL scripts that build the database schema step by step, and the routine that brings a
 * database up to date with them. Each script carries a version number; the schema_versions table
 * inside the database lists the versions already run. The routine compares that table with a list
 * of scripts, refuses a database with a higher version than the list knows, and has the database
 * copied before it changes an existing one. It then runs each missing script in a transaction of
 * its own, together with the row that records it. The scripts build on one another, so they have
 * to run in ascending order.
 */
#include "tarn-engine/src/storage/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "tarn-engine/src/storage/backup.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::storage {

namespace {

// Every database at a given version must have the same schema: once released,
// a script below never changes. New schema goes into a new version.
constexpr std::string_view kV1 = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  at_ms INTEGER NOT NULL,
  payload TEXT NOT NULL
);
CREATE TABLE command_ledger (
  client_command_id TEXT PRIMARY KEY,
  digest BLOB NOT NULL,
  result TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE preferences (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  value TEXT NOT NULL,
  version INTEGER NOT NULL
);
CREATE TABLE blobs (
  digest TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE workspaces (
  id TEXT PRIMARY KEY,
  root_path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  last_opened_at_ms INTEGER NOT NULL
);
CREATE TABLE documents (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  path TEXT NOT NULL,
  base_blob TEXT REFERENCES blobs(digest),
  disk_digest TEXT,
  has_bom INTEGER NOT NULL,
  line_ending TEXT NOT NULL,
  revision INTEGER NOT NULL,
  saved_revision INTEGER NOT NULL,
  UNIQUE (workspace_id, path)
);
CREATE TABLE document_edits (
  document_id TEXT NOT NULL REFERENCES documents(id),
  revision INTEGER NOT NULL,
  client_edit_id TEXT NOT NULL,
  edits TEXT NOT NULL,
  PRIMARY KEY (document_id, revision),
  UNIQUE (document_id, client_edit_id)
);
CREATE TABLE snapshots (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  parent_id TEXT REFERENCES snapshots(id),
  manifest_digest TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  info TEXT NOT NULL
);
CREATE TABLE snapshot_files (
  snapshot_id TEXT NOT NULL REFERENCES snapshots(id),
  path TEXT NOT NULL,
  blob_digest TEXT NOT NULL REFERENCES blobs(digest),
  byte_length INTEGER NOT NULL,
  file_mode INTEGER NOT NULL,
  encoding TEXT NOT NULL,
  buffer_revision INTEGER,
  source_kind TEXT NOT NULL,
  PRIMARY KEY (snapshot_id, path)
);
CREATE TABLE candidates (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  base_snapshot_id TEXT NOT NULL REFERENCES snapshots(id),
  snapshot_id TEXT NOT NULL REFERENCES snapshots(id),
  summary TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE candidate_files (
  candidate_id TEXT NOT NULL REFERENCES candidates(id),
  path TEXT NOT NULL,
  before_digest TEXT REFERENCES blobs(digest),
  after_digest TEXT REFERENCES blobs(digest),
  file_mode INTEGER NOT NULL,
  PRIMARY KEY (candidate_id, path)
);
CREATE TABLE apply_journals (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  candidate_id TEXT NOT NULL REFERENCES candidates(id),
  state TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE apply_journal_entries (
  journal_id TEXT NOT NULL REFERENCES apply_journals(id),
  ordinal INTEGER NOT NULL,
  path TEXT NOT NULL,
  before_digest TEXT REFERENCES blobs(digest),
  after_digest TEXT REFERENCES blobs(digest),
  file_mode INTEGER NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY (journal_id, ordinal)
);
CREATE TABLE credentials (
  provider_id TEXT PRIMARY KEY,
  credential_ref TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
)sql";

// The tables reference workspaces, snapshots and blobs from version 1, and within the script tasks
// comes first because the others point to it. An attempt is keyed by (task_id, epoch), so a task
// can have attempts 1, 2 and 3 but not two rows for epoch 2. The UNIQUE client_command_id on
// operations refuses a second row for the same command. exit_code, locator and the output columns
// accept NULL, so an operation can be stored before these are known.
constexpr std::string_view kV2 = R"sql(
CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  snapshot_id TEXT NOT NULL REFERENCES snapshots(id),
  user_request TEXT NOT NULL,
  state TEXT NOT NULL,
  state_version INTEGER NOT NULL,
  attempt_epoch INTEGER NOT NULL,
  execution_owner TEXT NOT NULL,
  image TEXT NOT NULL,
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  deadline_at_ms INTEGER NOT NULL
);
CREATE TABLE task_attempts (
  task_id TEXT NOT NULL REFERENCES tasks(id),
  epoch INTEGER NOT NULL,
  reason TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  PRIMARY KEY (task_id, epoch)
);
CREATE TABLE sandbox_workspaces (
  volume TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id),
  epoch INTEGER NOT NULL,
  snapshot_id TEXT NOT NULL REFERENCES snapshots(id),
  image TEXT NOT NULL,
  image_digest TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE operations (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id),
  epoch INTEGER NOT NULL,
  client_command_id TEXT NOT NULL UNIQUE,
  volume TEXT NOT NULL,
  command TEXT NOT NULL,
  input_digest TEXT NOT NULL,
  timeout_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  locator TEXT,
  exit_code INTEGER,
  oom_killed INTEGER NOT NULL DEFAULT 0,
  timed_out INTEGER NOT NULL DEFAULT 0,
  cancelled INTEGER NOT NULL DEFAULT 0,
  output_blob TEXT REFERENCES blobs(digest),
  output_bytes INTEGER,
  output_truncated INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX operations_by_task ON operations (task_id, created_at_ms);
CREATE INDEX operations_open ON operations (status);
)sql";

// agent_runs has task_id as its primary key, so a task has at most one run; later versions add
// columns to this table and also reference it by that key. conversation_items is keyed by
// (task_id, seq), which gives each task its own numbering and refuses a number used twice.
// candidate_id and operation_id are plain text without a foreign key, so the database does not
// check that the rows they name exist.
constexpr std::string_view kV3 = R"sql(
CREATE TABLE agent_runs (
  task_id TEXT PRIMARY KEY REFERENCES tasks(id),
  provider TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  model_id TEXT NOT NULL,
  verified_at_ms INTEGER NOT NULL,
  context_length INTEGER,
  toolchain TEXT NOT NULL,
  allow_exec INTEGER NOT NULL,
  state TEXT NOT NULL,
  reason TEXT,
  turns INTEGER NOT NULL DEFAULT 0,
  repairs INTEGER NOT NULL DEFAULT 0,
  candidate_id TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cached_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  usage_complete INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE conversation_items (
  task_id TEXT NOT NULL REFERENCES tasks(id),
  seq INTEGER NOT NULL,
  item TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  PRIMARY KEY (task_id, seq)
);
CREATE TABLE model_calls (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id),
  turn INTEGER NOT NULL,
  model_requested TEXT NOT NULL,
  model_reported TEXT,
  generation_id TEXT,
  outcome TEXT NOT NULL,
  finish_reason TEXT,
  usage TEXT,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER
);
CREATE TABLE checks (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES tasks(id),
  attempt_epoch INTEGER NOT NULL,
  kind TEXT NOT NULL,
  candidate_digest TEXT NOT NULL,
  environment_digest TEXT NOT NULL,
  command TEXT NOT NULL,
  operation_id TEXT,
  outcome TEXT NOT NULL,
  exit_code INTEGER,
  output_truncated INTEGER NOT NULL,
  source_changed INTEGER NOT NULL,
  note TEXT,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER NOT NULL
);
CREATE INDEX checks_by_task ON checks (task_id, started_at_ms);
CREATE INDEX model_calls_by_task ON model_calls (task_id, started_at_ms);
)sql";

// index_state holds one row per workspace, while each file and symbol row carries the generation
// it was written with. Both keys begin with workspace_id, so the same path or symbol id can occur
// in two workspaces. The name index uses NOCASE, which in SQLite folds ASCII letters only: a
// lookup comparing with the same collation finds "Parser" for "parser" through the index, but a
// comparison with the default collation cannot use it.
constexpr std::string_view kV4 = R"sql(
CREATE TABLE index_state (
  workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id),
  generation INTEGER NOT NULL,
  extractor_version TEXT NOT NULL,
  published_at_ms INTEGER NOT NULL
);
CREATE TABLE index_files (
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  path TEXT NOT NULL,
  generation INTEGER NOT NULL,
  file_digest TEXT NOT NULL,
  language TEXT NOT NULL,
  grammar_version TEXT NOT NULL,
  parse_state TEXT NOT NULL,
  error_nodes INTEGER NOT NULL,
  depth_limited INTEGER NOT NULL,
  symbol_count INTEGER NOT NULL,
  byte_length INTEGER NOT NULL,
  parse_micros INTEGER NOT NULL,
  source TEXT NOT NULL,
  PRIMARY KEY (workspace_id, path)
);
CREATE TABLE symbols (
  workspace_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  path TEXT NOT NULL,
  generation INTEGER NOT NULL,
  language TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  qualified_name TEXT NOT NULL,
  parent_id TEXT,
  ordinal INTEGER NOT NULL,
  full_start INTEGER NOT NULL,
  full_end INTEGER NOT NULL,
  full_start_row INTEGER NOT NULL,
  full_start_col INTEGER NOT NULL,
  full_end_row INTEGER NOT NULL,
  full_end_col INTEGER NOT NULL,
  sig_start INTEGER NOT NULL,
  sig_end INTEGER NOT NULL,
  body_start INTEGER,
  body_end INTEGER,
  doc_start INTEGER,
  doc_end INTEGER,
  signature TEXT NOT NULL,
  body_digest TEXT NOT NULL,
  file_digest TEXT NOT NULL,
  PRIMARY KEY (workspace_id, symbol_id)
);
CREATE INDEX symbols_by_path ON symbols (workspace_id, path);
CREATE INDEX symbols_by_name ON symbols (workspace_id, name COLLATE NOCASE);
)sql";

// The two added columns accept NULL because symbols stored earlier have no such position; a reader
// has to expect that until the rows are written again. semantic_edges has no primary or unique
// key, so inserting the same edge twice keeps two rows. The two indexes let edges be followed from
// either end within one workspace and generation.
constexpr std::string_view kV5 = R"sql(
ALTER TABLE symbols ADD COLUMN name_start_row INTEGER;
ALTER TABLE symbols ADD COLUMN name_start_col INTEGER;
CREATE TABLE semantic_edges (
  workspace_id TEXT NOT NULL,
  index_generation INTEGER NOT NULL,
  view_digest TEXT NOT NULL,
  source_symbol TEXT,
  target_symbol TEXT NOT NULL,
  kind TEXT NOT NULL,
  class TEXT NOT NULL,
  evidence_path TEXT,
  evidence_start_row INTEGER,
  evidence_start_col INTEGER,
  evidence_end_row INTEGER,
  evidence_end_col INTEGER,
  evidence_source TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX semantic_edges_by_target ON semantic_edges (workspace_id, target_symbol, index_generation);
CREATE INDEX semantic_edges_by_source ON semantic_edges (workspace_id, source_symbol, index_generation);
)sql";

// SQLite adds a NOT NULL column to a table only when it has a default other than NULL, because
// existing rows need a value at once. Every run already stored therefore reads 'baseline' here.
// The same rule explains the defaults on the NOT NULL columns that later versions add.
constexpr std::string_view kV6 = R"sql(
ALTER TABLE agent_runs ADD COLUMN context_mode TEXT NOT NULL DEFAULT 'baseline';
CREATE TABLE context_manifests (
  task_id TEXT NOT NULL REFERENCES tasks(id),
  seq INTEGER NOT NULL,
  turn INTEGER NOT NULL,
  kind TEXT NOT NULL,
  manifest TEXT NOT NULL,
  estimated_prompt_tokens INTEGER,
  actual_prompt_tokens INTEGER,
  PRIMARY KEY (task_id, seq)
);
)sql";

// Runs stored earlier read 0 in both new columns. In compactions the key (task_id, epoch) permits
// one summary for each task and epoch, and covers_from and covers_to are both required, so a
// summary cannot be stored without its range.
constexpr std::string_view kV7 = R"sql(
ALTER TABLE agent_runs ADD COLUMN prompt_cache INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agent_runs ADD COLUMN cache_write_tokens INTEGER NOT NULL DEFAULT 0;
CREATE TABLE compactions (
  task_id TEXT NOT NULL REFERENCES tasks(id),
  epoch INTEGER NOT NULL,
  turn INTEGER NOT NULL,
  covers_from INTEGER NOT NULL,
  covers_to INTEGER NOT NULL,
  tree_digest TEXT NOT NULL,
  summary TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (task_id, epoch)
);
)sql";

// Both columns accept NULL and have no default, so checks and runs stored earlier read NULL, which
// stays distinct from an empty text written later.
constexpr std::string_view kV8 = R"sql(
ALTER TABLE checks ADD COLUMN tests TEXT;
ALTER TABLE agent_runs ADD COLUMN report TEXT;
)sql";

// Deleting a server also deletes its tools through ON DELETE CASCADE, which SQLite carries out
// only on connections where foreign keys are switched on. mcp_calls names its server and task as
// plain text instead, so the rows of past calls stay when the server is deleted. approved_digest
// is separate from schema_digest and accepts NULL, so a tool can be stored with no approval
// recorded.
constexpr std::string_view kV9 = R"sql(
CREATE TABLE mcp_servers (
  name TEXT PRIMARY KEY,
  image TEXT NOT NULL,
  command TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE mcp_tools (
  server TEXT NOT NULL REFERENCES mcp_servers(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT,
  input_schema TEXT NOT NULL,
  schema_digest TEXT NOT NULL,
  approved_digest TEXT,
  seen_at_ms INTEGER NOT NULL,
  PRIMARY KEY (server, name)
);
CREATE TABLE mcp_calls (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  server TEXT NOT NULL,
  tool TEXT NOT NULL,
  arguments_digest TEXT NOT NULL,
  status TEXT NOT NULL,
  output TEXT,
  output_truncated INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER
);
CREATE INDEX mcp_calls_task ON mcp_calls (task_id);
)sql";

// Only the starting facts are required: turns, answer and ended_at_ms accept NULL, so a row can be
// inserted at the start and completed later. task_id has no foreign key, so the database neither
// checks it nor ties the row's life to the task.
constexpr std::string_view kV10 = R"sql(
CREATE TABLE research_helpers (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  parent_turn INTEGER NOT NULL,
  question TEXT NOT NULL,
  state TEXT NOT NULL,
  turns INTEGER,
  answer TEXT,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER
);
CREATE INDEX research_helpers_task ON research_helpers (task_id);
)sql";

// The key is the pair of name and version, so versions "1" and "2" of one skill can stand side by
// side, while a second insert of the same pair is refused. version is text, so sorting by it puts
// "10" before "9".
constexpr std::string_view kV11 = R"sql(
CREATE TABLE skills (
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  body TEXT NOT NULL,
  digest TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (name, version)
);
)sql";

// answer, confidence, needs_run and model accept NULL, so a row can record an outcome that came
// without them. A reader should keep NULL apart from 0, which is a real value for the two REAL
// columns. baseline is required in every row.
constexpr std::string_view kV12 = R"sql(
CREATE TABLE jev_signals (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  decision TEXT NOT NULL,
  outcome TEXT NOT NULL,
  answer TEXT,
  confidence REAL,
  needs_run REAL,
  baseline TEXT NOT NULL,
  model TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  latency_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX jev_signals_task ON jev_signals (task_id);
)sql";

// Earlier runs read profile 'task' and packages 0, and NULL for the two optional settings.
// agent_checkpoints has task_id as its whole key, so a task keeps one checkpoint: storing the next
// one has to replace or update the row, as a plain second insert fails.
constexpr std::string_view kV13 = R"sql(
ALTER TABLE agent_runs ADD COLUMN profile TEXT NOT NULL DEFAULT 'task';
ALTER TABLE agent_runs ADD COLUMN reasoning_effort TEXT;
ALTER TABLE agent_runs ADD COLUMN run_options TEXT;
ALTER TABLE agent_runs ADD COLUMN packages INTEGER NOT NULL DEFAULT 0;
CREATE TABLE agent_checkpoints (
  task_id TEXT PRIMARY KEY REFERENCES tasks(id),
  turn INTEGER NOT NULL,
  repairs INTEGER NOT NULL,
  changes TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);
)sql";

// The unique index covers (connector, exposed): two tools of one connector cannot share an exposed
// name, though tools of different connectors can. Tools go with their connector through the
// cascade. connector_calls has no foreign keys, so its rows do not hold back the deletion of a
// connector and remain after it.
constexpr std::string_view kV14 = R"sql(
CREATE TABLE connectors (
  key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  via TEXT NOT NULL,
  url TEXT,
  custom INTEGER NOT NULL DEFAULT 0,
  signed_in INTEGER NOT NULL DEFAULT 0,
  broker_toolkit TEXT,
  broker_account TEXT,
  state TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE connector_tools (
  connector TEXT NOT NULL REFERENCES connectors(key) ON DELETE CASCADE,
  name TEXT NOT NULL,
  exposed TEXT NOT NULL,
  title TEXT,
  description TEXT,
  input_schema TEXT NOT NULL,
  read_only INTEGER NOT NULL,
  schema_digest TEXT NOT NULL,
  approved_digest TEXT,
  seen_at_ms INTEGER NOT NULL,
  PRIMARY KEY (connector, name)
);
CREATE UNIQUE INDEX connector_tools_exposed ON connector_tools (connector, exposed);
CREATE TABLE connector_broker_configs (
  toolkit TEXT PRIMARY KEY,
  auth_config_id TEXT NOT NULL
);
CREATE TABLE connector_calls (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  connector TEXT NOT NULL,
  tool TEXT NOT NULL,
  arguments_digest TEXT NOT NULL,
  status TEXT NOT NULL,
  output TEXT,
  output_truncated INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER
);
CREATE INDEX connector_calls_task ON connector_calls (task_id);
)sql";

// lease_until_ms starts at 0, which lies before any current time, so a job nobody has leased
// compares the same way as one whose lease ran out. The index on (state, lease_until_ms) serves
// that kind of search. digest refers to blobs and accepts NULL, so a job can exist before it has a
// result; bytes is 0 until something is written there.
constexpr std::string_view kV15 = R"sql(
CREATE TABLE studio_jobs (
  id TEXT PRIMARY KEY,
  request TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  notice TEXT NOT NULL DEFAULT '',
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  owner TEXT,
  epoch INTEGER NOT NULL DEFAULT 0,
  lease_until_ms INTEGER NOT NULL DEFAULT 0,
  remote_id TEXT,
  media_type TEXT,
  digest TEXT REFERENCES blobs(digest),
  bytes INTEGER NOT NULL DEFAULT 0,
  usage TEXT
);
CREATE INDEX studio_jobs_created ON studio_jobs (created_at_ms DESC);
CREATE INDEX studio_jobs_state ON studio_jobs (state, lease_until_ms);
)sql";

// idx is part of the key and gives the attachments of a task a fixed order. Name and digest are
// not unique, so a task can hold two attachments with the same name or the same content.
constexpr std::string_view kV16 = R"sql(
CREATE TABLE task_attachments (
  task_id TEXT NOT NULL REFERENCES tasks(id),
  idx INTEGER NOT NULL,
  name TEXT NOT NULL,
  media_type TEXT NOT NULL,
  digest TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (task_id, idx)
);
)sql";

// The order inside the script matters: the column is added, then filled, then indexed. A run with
// task_id 'a1' gets thread_id 'a1'. The column stays nullable, because a NOT NULL column would
// need one constant default for all rows, and here each row needs a different value; code that
// inserts a run has to set thread_id itself.
constexpr std::string_view kV17 = R"sql(
ALTER TABLE agent_runs ADD COLUMN thread_id TEXT;
ALTER TABLE agent_runs ADD COLUMN auto_apply INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agent_runs ADD COLUMN apply_state TEXT;
ALTER TABLE agent_runs ADD COLUMN apply_conflicts TEXT;
-- Each earlier run becomes a thread of its own.
UPDATE agent_runs SET thread_id = task_id WHERE thread_id IS NULL;
CREATE INDEX agent_runs_thread ON agent_runs (thread_id, created_at_ms);
)sql";

// Workspaces stored earlier read hidden = 0, and runs stored earlier read NULL in deleted_at_ms.
// The table itself filters nothing: a query that should leave out marked rows has to say so in its
// WHERE clause.
constexpr std::string_view kV18 = R"sql(
ALTER TABLE workspaces ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agent_runs ADD COLUMN deleted_at_ms INTEGER;
)sql";

// The search table needs an SQLite built with FTS5; without it this script fails and the database
// stays at version 18. Only title and body are searched, as the UNINDEXED columns are stored but
// never matched. With remove_diacritics 2, a search for "cafe" also finds "Café". An FTS5 table
// enforces no unique or foreign keys, so inserting the same id twice gives two hits, and deleting
// a task or artifact does not remove its search rows.
constexpr std::string_view kV19 = R"sql(
CREATE TABLE artifacts (
  id TEXT PRIMARY KEY,
  task_id TEXT REFERENCES tasks(id),
  thread_id TEXT,
  workspace_id TEXT REFERENCES workspaces(id),
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  media_type TEXT NOT NULL,
  digest TEXT NOT NULL REFERENCES blobs(digest),
  size INTEGER NOT NULL,
  status TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX artifacts_task ON artifacts (task_id);
CREATE VIRTUAL TABLE search_index USING fts5(
  id UNINDEXED,
  workspace_id UNINDEXED,
  task_id UNINDEXED,
  thread_id UNINDEXED,
  artifact_id UNINDEXED,
  seq UNINDEXED,
  title,
  body,
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TABLE queued_messages (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  state TEXT NOT NULL,
  behavior TEXT NOT NULL,
  error TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX queue_thread ON queued_messages (thread_id, created_at_ms);
CREATE TABLE automations (
  id TEXT PRIMARY KEY,
  spec TEXT NOT NULL,
  next_at_ms INTEGER NOT NULL,
  last_task_id TEXT,
  last_state TEXT NOT NULL DEFAULT 'idle',
  notice TEXT NOT NULL DEFAULT '',
  missed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE notification_receipts (
  id TEXT PRIMARY KEY,
  at_ms INTEGER NOT NULL
);
CREATE TABLE run_deliverables (
  task_id TEXT PRIMARY KEY REFERENCES tasks(id),
  outputs TEXT NOT NULL,
  suggestions TEXT NOT NULL
);
CREATE TABLE product_indexed_runs (
  task_id TEXT PRIMARY KEY REFERENCES tasks(id),
  updated_at_ms INTEGER NOT NULL
);
)sql";

// The whole project is stored as text in document, so its inner form is not checked here. The key
// is id alone: only one revision of a project is kept, and the index returns the most recently
// updated projects first without a sort.
constexpr std::string_view kV20 = R"sql(
CREATE TABLE studio_projects (
  id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL,
  document TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX studio_projects_recent ON studio_projects (updated_at_ms DESC);
)sql";

// Several rules live in the constraints. UNIQUE (project_id, job_id) lets a job add one revision
// to a project, and UNIQUE (owner, command_id) refuses a repeated command. A build must name an
// existing pair of project and revision, not just an existing project. An asset's key includes its
// digest, so one path can keep several contents. visibility accepts only 'local'; SQLite cannot
// alter a CHECK in place, so a further value takes a new version that rebuilds the table.
constexpr std::string_view kV21 = R"sql(
CREATE TABLE game_projects (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id),
  name TEXT NOT NULL,
  engine_revision TEXT NOT NULL,
  head_revision INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE game_revisions (
  project_id TEXT NOT NULL REFERENCES game_projects(id),
  revision INTEGER NOT NULL,
  parent_revision INTEGER NOT NULL,
  snapshot_digest TEXT NOT NULL REFERENCES blobs(digest),
  author TEXT NOT NULL,
  job_id TEXT NOT NULL,
  summary TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (project_id, revision),
  UNIQUE (project_id, job_id)
);
CREATE TABLE game_jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES game_projects(id),
  owner TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  base_revision INTEGER NOT NULL,
  request_digest TEXT NOT NULL,
  request TEXT NOT NULL,
  result TEXT,
  command_id TEXT NOT NULL,
  lease_token TEXT,
  lease_until_ms INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (owner, command_id)
);
CREATE INDEX game_job_queue ON game_jobs (owner, state, created_at_ms);
CREATE TABLE game_job_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES game_jobs(id),
  state TEXT NOT NULL,
  summary TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE TABLE game_assets (
  project_id TEXT NOT NULL REFERENCES game_projects(id),
  path TEXT NOT NULL,
  digest TEXT NOT NULL REFERENCES blobs(digest),
  media_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  provenance TEXT NOT NULL,
  license TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (project_id, path, digest)
);
CREATE TABLE game_builds (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES game_projects(id),
  revision INTEGER NOT NULL,
  engine_revision TEXT NOT NULL,
  manifest TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  FOREIGN KEY (project_id, revision) REFERENCES game_revisions (project_id, revision)
);
CREATE TABLE game_releases (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES game_projects(id),
  build_id TEXT NOT NULL REFERENCES game_builds(id),
  visibility TEXT NOT NULL CHECK (visibility = 'local'),
  created_at_ms INTEGER NOT NULL
);
)sql";

// The key (task_id, call_id) stores one receipt per call, while the same source may be read by
// many calls of a task; the index on (task_id, source_id) finds those. With foreign keys switched
// on, the rows disappear together with their task.
constexpr std::string_view kV22 = R"sql(
CREATE TABLE research_source_reads (
  task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  call_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  receipt_json TEXT NOT NULL,
  read_at_ms INTEGER NOT NULL,
  PRIMARY KEY (task_id, call_id)
);
CREATE INDEX research_source_reads_task ON research_source_reads (task_id, source_id);
)sql";

// id is both the primary key and the reference to the automation, so each automation has at most
// one observation and a newer one has to replace it. Deleting the automation removes it through
// the cascade.
constexpr std::string_view kV23 = R"sql(
CREATE TABLE automation_observations (
  id TEXT PRIMARY KEY REFERENCES automations(id) ON DELETE CASCADE,
  value TEXT NOT NULL,
  observed_at_ms INTEGER NOT NULL
);
)sql";

// Token counts alone do not establish a charge of zero dollars: a recorded
// usage without a valid, non-negative numeric cost makes the totals a lower
// bound. Usage text that is not JSON at all has no valid cost either; the CASE
// keeps json_type away from it (it raises "malformed JSON" on bad text, and
// one bad row must not make every later open fail).
constexpr std::string_view kV24 = R"sql(
UPDATE agent_runs SET usage_complete = 0
WHERE usage_complete <> 0
  AND EXISTS (
    SELECT 1 FROM model_calls m
    WHERE m.task_id = agent_runs.task_id
      AND m.usage IS NOT NULL
      AND CASE
            WHEN json_valid(m.usage) THEN
              CASE
                WHEN json_type(m.usage, '$.cost') IN ('integer', 'real')
                  THEN json_extract(m.usage, '$.cost') < 0
                ELSE 1
              END
            ELSE 1
          END
  );
)sql";

// Historical web searches called an auxiliary model whose charge was not
// recorded. Items that are not valid JSON cannot be told apart and are left out.
constexpr std::string_view kV25 = R"sql(
UPDATE agent_runs SET usage_complete = 0
WHERE usage_complete <> 0
  AND EXISTS (
    SELECT 1 FROM conversation_items c
    WHERE c.task_id = agent_runs.task_id
      AND CASE
            WHEN NOT json_valid(c.item) THEN 0
            WHEN json_extract(c.item, '$.role') = 'tool'
              THEN coalesce(json_extract(c.item, '$.name') = 'web_search', 0)
            WHEN json_extract(c.item, '$.role') = 'assistant'
                 AND json_type(c.item, '$.tool_calls') = 'array'
              THEN EXISTS (
                SELECT 1 FROM json_each(c.item, '$.tool_calls') t
                WHERE CASE WHEN t.type = 'object' THEN json_extract(t.value, '$.name') END = 'web_search'
              )
            ELSE 0
          END
  );
)sql";

// An INTEGER column in SQLite only prefers integers, so the typeof checks are needed: 2.5 would be
// stored as a real and is refused here, while the text '250' is converted to 250 first and passes.
// Limits and maximums start at 1 micro, sums at 0. charged_micros may be NULL, which differs from
// a charge of 0. A reservation needs its budget row and its model call to exist first, so those
// have to be inserted before it.
constexpr std::string_view kV26 = R"sql(
CREATE TABLE task_spend_budgets (
  task_id TEXT PRIMARY KEY REFERENCES agent_runs(task_id),
  limit_micros INTEGER NOT NULL CHECK (typeof(limit_micros) = 'integer' AND limit_micros > 0),
  spent_micros INTEGER NOT NULL DEFAULT 0 CHECK (typeof(spent_micros) = 'integer' AND spent_micros >= 0),
  reserved_micros INTEGER NOT NULL DEFAULT 0 CHECK (typeof(reserved_micros) = 'integer' AND reserved_micros >= 0),
  state TEXT NOT NULL DEFAULT 'OPEN' CHECK (state IN ('OPEN', 'VIOLATED')),
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE model_call_reservations (
  call_id TEXT PRIMARY KEY REFERENCES model_calls(id),
  task_id TEXT NOT NULL REFERENCES task_spend_budgets(task_id),
  maximum_micros INTEGER NOT NULL CHECK (typeof(maximum_micros) = 'integer' AND maximum_micros > 0),
  cost_decimal TEXT,
  charged_micros INTEGER CHECK (charged_micros IS NULL OR (typeof(charged_micros) = 'integer' AND charged_micros >= 0)),
  state TEXT NOT NULL DEFAULT 'RESERVED' CHECK (state IN ('RESERVED', 'SETTLED', 'UNKNOWN', 'VIOLATED'))
);
CREATE INDEX model_reservations_by_task ON model_call_reservations (task_id);
)sql";

// AUTOINCREMENT never gives out an id again, even after rows are deleted, so reading a task's
// events by id gives the order in which they were inserted; the index on (task_id, id) serves just
// that. Earlier runs read NULL in verification_contract.
constexpr std::string_view kV27 = R"sql(
ALTER TABLE agent_runs ADD COLUMN verification_contract TEXT;
CREATE TABLE agent_efficiency_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL REFERENCES tasks(id),
  turn INTEGER NOT NULL,
  kind TEXT NOT NULL,
  source_digest TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX agent_efficiency_task ON agent_efficiency_events (task_id, id);
)sql";

// The column has no default, so runs stored earlier read NULL, which the CHECK admits: no outcome
// is recorded for them. The spelling has to match exactly, as 'succeeded' would be refused. A
// further outcome cannot be added to this list in place and needs a new version that rebuilds the
// table.
constexpr std::string_view kV28 = R"sql(
ALTER TABLE agent_runs ADD COLUMN delivery_outcome TEXT
  CHECK (delivery_outcome IS NULL OR delivery_outcome IN ('SUCCEEDED', 'UNVERIFIED', 'FAILED', 'INTERRUPTED'));
)sql";

// A game job's request as lists show it, kept apart from the request, whose
// project document a list would otherwise read again for every job.
constexpr std::string_view kV29 = R"sql(
ALTER TABLE game_jobs ADD COLUMN listed_request TEXT;
UPDATE game_jobs SET listed_request = CASE WHEN NOT json_valid(request) THEN 'null'
  WHEN json_type(request, '$.snapshot') = 'object' THEN json_remove(request, '$.snapshot') ELSE request END;
)sql";

// The newest conversation item a run's checkpoint covers (items before this
// seq): a resume names every result stored after it as not kept. A row kept
// before has none and is read by its turn.
constexpr std::string_view kV30 = R"sql(
ALTER TABLE agent_checkpoints ADD COLUMN covers_to INTEGER;
)sql";

// The order of this array is the order of execution, so a new script goes at the end with the next
// number, and the array size has to grow with it. Version 24, for example, reads model_calls,
// which exists only after version 3.
constexpr std::array<Migration, 30> kMigrations{{
    {1, kV1},   {2, kV2},   {3, kV3},   {4, kV4},   {5, kV5},   {6, kV6},   {7, kV7},   {8, kV8},
    {9, kV9},   {10, kV10}, {11, kV11}, {12, kV12}, {13, kV13}, {14, kV14}, {15, kV15}, {16, kV16},
    {17, kV17}, {18, kV18}, {19, kV19}, {20, kV20}, {21, kV21}, {22, kV22}, {23, kV23}, {24, kV24},
    {25, kV25}, {26, kV26}, {27, kV27}, {28, kV28}, {29, kV29}, {30, kV30},
}};

// Stops the build when a script is added without raising SCHEMA_VERSION, or the constant is raised
// without a script. It looks at the last entry only; a gap or a repeated number further up would
// still compile.
static_assert(kMigrations.back().version == SCHEMA_VERSION);

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run of the
// program and may be kept across suspensions.
std::span<const Migration> migrations() { return kMigrations; }

// Brings the database to the newest version in list and can be called on every open: with nothing
// missing it returns before any copy or transaction. The pool and path are taken by value, so the
// coroutine owns them while suspended, but list is only a view and its elements must live until
// the coroutine ends. A failure leaves the versions committed so far in place, and the next call
// continues from there.
boost::asio::awaitable<Result<void>> migrate(std::shared_ptr<Pool> pool, std::filesystem::path data_dir,
                                             std::span<const Migration> list) {
  using error::EngineError;
  // Two layers of result come back: the outer one fails when the work could not be carried out on
  // a connection, the inner one when SQLite rejected the statement. Both have to be checked, since
  // a good outer result can still hold an SQL error.
  auto created = co_await with_connection(pool, [](Connection& c) -> Result<SqlResult<void>> {
    // IF NOT EXISTS makes this harmless on later opens. The table is created outside the numbered
    // scripts because it must exist before anyone can ask which of them have run.
    return c.exec_script(
        "CREATE TABLE IF NOT EXISTS schema_versions (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT "
        "NULL)");
  });
  if (!created)
    co_return std::unexpected(
        EngineError::storage(fmt::format("database is not usable: {}", created.error().message)));
  // The outer result is known to hold a value here, so it can be dereferenced. This is the first
  // statement sent to the database, which is why an SQL error is reported as the database being
  // unusable and not as a failed migration.
  if (!*created)
    co_return std::unexpected(
        EngineError::storage(fmt::format("database is not usable: {}", created->error().text)));

  auto applied_r = co_await with_connection(pool, [](Connection& c) {
    return c.query_column<std::int64_t>("SELECT version FROM schema_versions");
  });
  auto applied_list = CO_TRY(std::move(applied_r));
  // The set gives a quick membership test for each script below and keeps the versions sorted,
  // which the next step uses to read the highest one.
  std::set<std::int64_t> applied(applied_list.begin(), applied_list.end());

  // The last element of the sorted set is the highest version; an empty set has no last element,
  // so a new database is given 0. With versions 1, 2 and 3 recorded the result is 3.
  std::int64_t highest_applied = applied.empty() ? 0 : *applied.rbegin();
  std::int64_t supported = 0;
  // Takes the maximum over the list instead of its last entry, so the value does not depend on the
  // order of the list; an empty list supports 0.
  for (const auto& m : list) supported = std::max(supported, m.version);
  // A database at version 31 with a list that ends at 30 is refused here, before any copy or
  // script. Going on would let this program work on tables whose form it does not know. Equal
  // versions pass.
  if (highest_applied > supported) {
    co_return std::unexpected(EngineError::storage(fmt::format(
        "database schema version {} is newer than this core supports ({})", highest_applied, supported)));
  }

  // Holds pointers into list, not copies, which is why the list must stay alive through all the
  // suspensions below.
  std::vector<const Migration*> pending;
  for (const auto& m : list) {
    // Each version is tested by itself and not against the highest one, so a gap is noticed too:
    // with 1, 2 and 4 recorded and a list up to 5, versions 3 and 5 are pending.
    if (!applied.contains(m.version)) pending.push_back(&m);
  }
  if (pending.empty()) co_return ok();

  // A new database has highest_applied 0 and nothing worth copying, so the copy is skipped.
  // Otherwise it is labelled with the version the database has now: going from 27 to 30 makes a
  // copy marked v27.
  if (highest_applied >= 1) {
    // This has to come before the first BEGIN: the copy must show the state before any change, and
    // SQLite refuses VACUUM inside an open transaction.
    auto copied = co_await backup::backup_before_upgrade(pool, data_dir, highest_applied);
    // A failed copy ends the migration here, with the existing tables and data unchanged by any
    // script; no upgrade goes ahead without its copy.
    CO_TRY(std::move(copied));
  }

  // One transaction per version, not one for all. If 28, 29 and 30 are pending and 29 fails, 28
  // stays committed, and the next open finds 28 as the highest version, makes a copy for it and
  // starts again with 29.
  for (const Migration* m : pending) {
    auto tx_r = co_await begin_transaction(pool, "BEGIN");
    auto tx = CO_TRY(std::move(tx_r));
    auto script = [](Connection& c, const std::string& sql) -> Result<SqlResult<void>> {
      return c.exec_script(sql);
    };
    // Runs through tx and not through the pool, so that the script and the row written after it
    // use the same transaction. Going through the pool could pick another connection, outside this
    // transaction.
    auto ran_r = co_await tx.run(script, std::string(m->script));
    auto ran = CO_TRY(std::move(ran_r));
    // An SQL error in the script returns before the commit, so the version is neither recorded nor
    // kept in part. The number goes into the message because several scripts may run in one call.
    if (!ran) {
      co_return std::unexpected(
          EngineError::storage(fmt::format("migration {} failed: {}", m->version, ran.error().text)));
    }
    // The row belongs to the same transaction as the script, so schema and record become permanent
    // together. If the script could commit without its row, the next open would run it again and
    // fail on a CREATE TABLE for a table that already exists.
    auto record = [](Connection& c, std::int64_t version) {
      return c.execute("INSERT INTO schema_versions (version, applied_at_ms) VALUES (?, ?)", version,
                       util::now_ms());
    };
    auto recorded = co_await tx.run(record, m->version);
    CO_TRY(std::move(recorded));
    // Only after this succeeds does the loop go on, so a later script can rely on the tables of
    // the earlier ones. A failed commit ends the whole call with its error.
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
  }
  co_return ok();
}

}  // namespace tarn_engine::storage
