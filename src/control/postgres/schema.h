#pragma once
// The schema and every statement of the PostgreSQL store, in one place.
// Values always travel as parameters ($1, $2, ...); no statement is ever
// built from request data.

namespace vorl::control::postgres {

// Advisory lock keys (the first half is "vorl" in ASCII), by their second
// half: 0 for bringing the schema up to date, 1 that session creations queue
// on, and 2 between reward epochs and receipts: epoch creation holds it
// exclusively from before it checks ids and overlaps until its epoch is
// stored, every transaction that saves receipts holds it shared. So a
// receipt is saved either before an epoch reads its window (and counted) or
// after the epoch is stored (and refused), with any number of control
// planes on the database. The keys hold for the whole database, so stores
// in different schemas of one database queue on them together.
inline constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(1987015276, 0);\n";
inline constexpr const char* kSessionLock = "SELECT pg_advisory_xact_lock(1987015276, 1)";
inline constexpr const char* kEpochLock = "SELECT pg_advisory_xact_lock(1987015276, 2)";
inline constexpr const char* kEpochLockShared = "SELECT pg_advisory_xact_lock_shared(1987015276, 2)";

// Sent as one text, which the database runs as one transaction. The lock
// keeps two control planes that start together from racing to create the
// same table; every statement after it is idempotent.
inline constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS relays (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  region TEXT NOT NULL,
  public_url TEXT NOT NULL,
  capacity TEXT NOT NULL,
  public_key TEXT NOT NULL,
  wireguard_public_key TEXT NOT NULL DEFAULT '',
  wireguard_endpoint TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  last_seen TIMESTAMPTZ NOT NULL,
  bytes_in BIGINT NOT NULL DEFAULT 0,
  bytes_out BIGINT NOT NULL DEFAULT 0,
  sessions BIGINT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS session_receipts (
  session_id TEXT PRIMARY KEY,
  relay_id TEXT NOT NULL,
  client_pub_key TEXT NOT NULL,
  target TEXT NOT NULL,
  started_at TIMESTAMPTZ NOT NULL,
  ended_at TIMESTAMPTZ NOT NULL,
  bytes_in BIGINT NOT NULL,
  bytes_out BIGINT NOT NULL,
  relay_pub_key TEXT NOT NULL,
  signature TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS session_receipts_relay_id_idx ON session_receipts(relay_id);
CREATE INDEX IF NOT EXISTS session_receipts_ended_at_idx ON session_receipts(ended_at DESC);
CREATE INDEX IF NOT EXISTS session_receipts_session_prefix_idx ON session_receipts(session_id text_pattern_ops);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  relay_id TEXT NOT NULL,
  client_public_key TEXT NOT NULL,
  client_wireguard_public_key TEXT NOT NULL,
  client_address TEXT NOT NULL,
  relay_wireguard_public_key TEXT NOT NULL,
  relay_wireguard_endpoint TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS sessions_relay_status_idx ON sessions(relay_id, status);
CREATE UNIQUE INDEX IF NOT EXISTS sessions_active_address_idx ON sessions(client_address) WHERE status <> 'closed';
CREATE INDEX IF NOT EXISTS sessions_open_client_idx ON sessions(client_public_key) WHERE status <> 'closed';
CREATE INDEX IF NOT EXISTS sessions_allocated_created_idx ON sessions(created_at) WHERE status = 'allocated';
ALTER TABLE relays ADD COLUMN IF NOT EXISTS wireguard_public_key TEXT NOT NULL DEFAULT '';
ALTER TABLE relays ADD COLUMN IF NOT EXISTS wireguard_endpoint TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS staking_declarations (
  id BIGSERIAL PRIMARY KEY,
  relay_id TEXT NOT NULL REFERENCES relays(id),
  solana_wallet TEXT NOT NULL,
  token_mint TEXT NOT NULL,
  amount_raw TEXT NOT NULL,
  stake_tx_signature TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  declared_at TIMESTAMPTZ NOT NULL,
  signature TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS staking_declarations_relay_idx ON staking_declarations(relay_id, token_mint, created_at DESC);
CREATE TABLE IF NOT EXISTS reward_epochs (
  epoch_id TEXT PRIMARY KEY,
  started_at TIMESTAMPTZ NOT NULL,
  ended_at TIMESTAMPTZ NOT NULL,
  token_mint TEXT NOT NULL,
  reward_per_gib_raw TEXT NOT NULL,
  minimum_stake_raw TEXT NOT NULL,
  total_reward_raw TEXT NOT NULL,
  allocations JSONB NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
ALTER TABLE relays ADD COLUMN IF NOT EXISTS register_timestamp BIGINT NOT NULL DEFAULT 0;
ALTER TABLE relays ADD COLUMN IF NOT EXISTS heartbeat_timestamp BIGINT NOT NULL DEFAULT 0;
DO $$
BEGIN
  IF to_regclass('staking_declarations_signature_idx') IS NULL THEN
    DELETE FROM staking_declarations d USING staking_declarations e
      WHERE d.signature = e.signature AND (e.created_at, e.id) < (d.created_at, d.id);
  END IF;
END
$$;
CREATE UNIQUE INDEX IF NOT EXISTS staking_declarations_signature_idx ON staking_declarations(signature);
CREATE INDEX IF NOT EXISTS sessions_relay_changes_idx
  ON sessions(relay_id, status, (date_trunc('second', updated_at AT TIME ZONE 'UTC')), id COLLATE "C");
ALTER TABLE reward_epochs ADD COLUMN IF NOT EXISTS receipt_count BIGINT;
ALTER TABLE reward_epochs ADD COLUMN IF NOT EXISTS receipts_root TEXT;
ALTER TABLE reward_epochs ADD COLUMN IF NOT EXISTS leaf_run_roots BYTEA;
CREATE TABLE IF NOT EXISTS epoch_leaves (
  epoch_id TEXT NOT NULL,
  leaf_index BIGINT NOT NULL,
  relay_id TEXT COLLATE "C" NOT NULL,
  session_id TEXT COLLATE "C" NOT NULL,
  leaf_hash BYTEA NOT NULL,
  PRIMARY KEY (epoch_id, leaf_index)
);
CREATE UNIQUE INDEX IF NOT EXISTS epoch_leaves_relay_session_idx ON epoch_leaves(epoch_id, relay_id, session_id);
CREATE TABLE IF NOT EXISTS stake_transactions (
  tx_signature TEXT PRIMARY KEY,
  relay_id TEXT NOT NULL
);
INSERT INTO stake_transactions (tx_signature, relay_id)
  SELECT DISTINCT ON (stake_tx_signature) stake_tx_signature, relay_id FROM staking_declarations
  WHERE stake_tx_signature <> '' ORDER BY stake_tx_signature, created_at, id
  ON CONFLICT DO NOTHING;
CREATE INDEX IF NOT EXISTS reward_epochs_window_idx ON reward_epochs(ended_at, started_at);
)";

// Times stored by the database carry microseconds; records show whole
// seconds, so they are read as whole Unix seconds and formatted by the store.
#define VORL_RELAY_COLUMNS                                                                         \
  "id, name, region, public_url, capacity, public_key, wireguard_public_key, wireguard_endpoint, " \
  "status, floor(extract(epoch FROM last_seen))::bigint, bytes_in, bytes_out, sessions"
#define VORL_SESSION_COLUMNS                                                       \
  "id, relay_id, client_public_key, client_wireguard_public_key, client_address, " \
  "relay_wireguard_public_key, relay_wireguard_endpoint, status, "                 \
  "floor(extract(epoch FROM created_at))::bigint, floor(extract(epoch FROM updated_at))::bigint"
#define VORL_RECEIPT_COLUMNS                                                               \
  "session_id, relay_id, client_pub_key, target, extract(epoch FROM started_at)::bigint, " \
  "extract(epoch FROM ended_at)::bigint, bytes_in, bytes_out, relay_pub_key, signature"
#define VORL_STAKE_COLUMNS                                                        \
  "relay_id, solana_wallet, token_mint, amount_raw, stake_tx_signature, status, " \
  "extract(epoch FROM declared_at)::bigint, signature, floor(extract(epoch FROM created_at))::bigint"
#define VORL_EPOCH_COLUMNS                                                                               \
  "epoch_id, extract(epoch FROM started_at)::bigint, extract(epoch FROM ended_at)::bigint, token_mint, " \
  "reward_per_gib_raw, minimum_stake_raw, total_reward_raw, allocations, "                               \
  "floor(extract(epoch FROM created_at))::bigint, receipt_count, receipts_root"

struct Statement {
  const char* name;
  const char* sql;
};

// Prepared once on every connection of the pool.
inline constexpr Statement kRegisterRelay{
    "register_relay",
    "INSERT INTO relays (id, name, region, public_url, capacity, public_key, wireguard_public_key, "
    "wireguard_endpoint, status, last_seen, updated_at, register_timestamp) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'online', $9, $9, $10) "
    "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, region = EXCLUDED.region, "
    "public_url = EXCLUDED.public_url, capacity = EXCLUDED.capacity, "
    "wireguard_public_key = EXCLUDED.wireguard_public_key, wireguard_endpoint = EXCLUDED.wireguard_endpoint, "
    "status = 'online', last_seen = EXCLUDED.last_seen, updated_at = EXCLUDED.updated_at, "
    "register_timestamp = EXCLUDED.register_timestamp "
    "WHERE relays.public_key = EXCLUDED.public_key AND relays.register_timestamp <= EXCLUDED.register_timestamp "
    "RETURNING " VORL_RELAY_COLUMNS};
inline constexpr Statement kRelayKey{"relay_key", "SELECT public_key FROM relays WHERE id = $1"};
inline constexpr Statement kHeartbeat{
    "heartbeat",
    "UPDATE relays SET status = 'online', last_seen = $2, bytes_in = $3, bytes_out = $4, sessions = $5, "
    "updated_at = $2, heartbeat_timestamp = $6 WHERE id = $1 AND heartbeat_timestamp <= $6 "
    "RETURNING " VORL_RELAY_COLUMNS};
// The relay's key, the relay of the session a receipt id names ($2
// itself, or $3 for "<id>-<n>"), if any, and whether receipt $2 is stored.
inline constexpr Statement kReceiptRelay{
    "receipt_relay",
    "SELECT public_key, (SELECT relay_id FROM sessions WHERE id = $2 OR id = $3 LIMIT 1), "
    "EXISTS (SELECT 1 FROM session_receipts WHERE session_id = $2) FROM relays WHERE id = $1"};
// A receipt is new to an epoch whose window holds its end ($1, a timestamp)
// only after that epoch read its window: it is never stored. The common case,
// a receipt newer than every epoch, reads nothing of reward_epochs_window_idx.
#define VORL_NO_EPOCH_HOLDS(end) \
  "NOT EXISTS (SELECT 1 FROM reward_epochs e WHERE e.ended_at >= " end " AND e.started_at <= " end ")"
inline constexpr Statement kListRelays{"list_relays", "SELECT " VORL_RELAY_COLUMNS " FROM relays ORDER BY id ASC"};
// Returns the row when it was inserted: not when the id is stored, nor when
// an epoch holds its end.
inline constexpr Statement kSaveReceipt{
    "save_receipt",
    "INSERT INTO session_receipts (session_id, relay_id, client_pub_key, target, started_at, ended_at, "
    "bytes_in, bytes_out, relay_pub_key, signature) "
    "SELECT $1::text, $2::text, $3::text, $4::text, to_timestamp($5::bigint), to_timestamp($6::bigint), $7::bigint, "
    "$8::bigint, $9::text, $10::text WHERE " VORL_NO_EPOCH_HOLDS(
        "to_timestamp($6::bigint)") " ON CONFLICT (session_id) DO NOTHING RETURNING session_id"};
inline constexpr Statement kReceiptStored{"receipt_stored", "SELECT 1 FROM session_receipts WHERE session_id = $1"};
inline constexpr Statement kListReceipts{
    "list_receipts", "SELECT " VORL_RECEIPT_COLUMNS " FROM session_receipts ORDER BY ended_at DESC LIMIT $1"};
// The receipts of session $1: itself and "$1-n" ($2 is "$1-", $3 the text
// just past every id starting so, compared byte by byte as the prefix index
// orders them), the highest n first.
inline constexpr Statement kSessionReceipts{
    "session_receipts",
    "SELECT " VORL_RECEIPT_COLUMNS
    " FROM session_receipts WHERE session_id = $1 OR (session_id ~>=~ $2 AND session_id ~<~ $3 "
    "AND substring(session_id from char_length($2) + 1) ~ '^[1-9][0-9]*$') "
    "ORDER BY CASE WHEN session_id = $1 THEN 1 ELSE substring(session_id from char_length($2) + 1)::numeric END DESC "
    "LIMIT $4"};
inline constexpr Statement kReceiptsBetween{
    "receipts_between", "SELECT " VORL_RECEIPT_COLUMNS
                        " FROM session_receipts "
                        "WHERE ended_at >= to_timestamp($1) AND ended_at <= to_timestamp($2) ORDER BY ended_at ASC"};
inline constexpr Statement kLockSessions{"lock_sessions", kSessionLock};
inline constexpr Statement kLockEpochs{"lock_epochs", kEpochLock};
inline constexpr Statement kLockEpochsShared{"lock_epochs_shared", kEpochLockShared};
inline constexpr Statement kEpochExists{"epoch_exists", "SELECT 1 FROM reward_epochs WHERE epoch_id = $1"};
// The stored epoch of mint $1 whose window overlaps [$2, $3], the earliest starting.
inline constexpr Statement kOverlappingEpoch{
    "overlapping_epoch",
    "SELECT epoch_id FROM reward_epochs WHERE token_mint = $1 AND ended_at >= to_timestamp($2) "
    "AND started_at <= to_timestamp($3) ORDER BY started_at, epoch_id COLLATE \"C\" LIMIT 1"};
inline constexpr Statement kSelectRelay{
    "select_relay", "SELECT " VORL_RELAY_COLUMNS
                    " FROM relays "
                    "WHERE status = 'online' AND wireguard_public_key <> '' AND wireguard_endpoint <> '' "
                    "AND ($1 = '' OR id = $1) AND ($2 = '' OR region = $2) ORDER BY id ASC LIMIT 1"};
inline constexpr Statement kAddressesInUse{"addresses_in_use",
                                           "SELECT client_address FROM sessions WHERE status <> 'closed'"};
inline constexpr Statement kInsertSession{
    "insert_session",
    "INSERT INTO sessions (id, relay_id, client_public_key, client_wireguard_public_key, client_address, "
    "relay_wireguard_public_key, relay_wireguard_endpoint, status) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, 'allocated') RETURNING " VORL_SESSION_COLUMNS};
inline constexpr Statement kListSessions{
    "list_sessions", "SELECT " VORL_SESSION_COLUMNS
                     " FROM sessions "
                     "WHERE ($1 = '' OR relay_id = $1) AND ($2 = '' OR status = $2) ORDER BY created_at ASC"};
// Pages of changes run in (second of the last change, id byte-wise) order,
// the order of sessions_relay_changes_idx; $3 is the page's first second
// (RFC 3339), $4 the id after which it starts within that second.
#define VORL_CHANGED_AFTER                                                     \
  "(date_trunc('second', updated_at AT TIME ZONE 'UTC'), id COLLATE \"C\") > " \
  "($3::timestamptz AT TIME ZONE 'UTC', $4::text) "                            \
  "ORDER BY date_trunc('second', updated_at AT TIME ZONE 'UTC'), id COLLATE \"C\" LIMIT $5"
inline constexpr Statement kRelayChangedSessions{
    "relay_changed_sessions",
    "SELECT " VORL_SESSION_COLUMNS " FROM sessions WHERE relay_id = $1 AND status = $2 AND " VORL_CHANGED_AFTER};
inline constexpr Statement kChangedSessions{
    "changed_sessions", "SELECT " VORL_SESSION_COLUMNS
                        " FROM sessions "
                        "WHERE ($1 = '' OR relay_id = $1) AND ($2 = '' OR status = $2) AND " VORL_CHANGED_AFTER};
#undef VORL_CHANGED_AFTER
inline constexpr Statement kActivateLookup{
    "activate_lookup",
    "SELECT r.public_key, s.relay_id, s.status FROM sessions s JOIN relays r ON r.id = s.relay_id WHERE s.id = $1"};
// The status test repeats in the update so that a session closed meanwhile is never reopened.
inline constexpr Statement kActivate{
    "activate_session",
    "UPDATE sessions SET status = 'active', updated_at = now() WHERE id = $1 AND status <> 'closed' "
    "RETURNING " VORL_SESSION_COLUMNS};
// The client's key and the key of the session's relay ('' when it has none).
inline constexpr Statement kCloseLookup{
    "close_lookup",
    "SELECT s.client_public_key, COALESCE(r.public_key, '') FROM sessions s LEFT JOIN relays r ON r.id = s.relay_id "
    "WHERE s.id = $1"};
inline constexpr Statement kOpenSessionsOfClient{
    "open_sessions_of_client", "SELECT count(*) FROM sessions WHERE client_public_key = $1 AND status <> 'closed'"};
inline constexpr Statement kExpireAllocations{
    "expire_allocations",
    "UPDATE sessions SET status = 'closed', updated_at = now() WHERE status = 'allocated' AND created_at <= $1"};
// A closed session keeps the time it was closed.
inline constexpr Statement kClose{
    "close_session",
    "UPDATE sessions SET status = 'closed', "
    "updated_at = CASE WHEN status = 'closed' THEN updated_at ELSE now() END WHERE id = $1 "
    "RETURNING " VORL_SESSION_COLUMNS};
inline constexpr Statement kSaveStake{
    "save_stake",
    "INSERT INTO staking_declarations (relay_id, solana_wallet, token_mint, amount_raw, stake_tx_signature, "
    "status, declared_at, signature) VALUES ($1, $2, $3, $4, $5, $6, to_timestamp($7), $8) "
    "ON CONFLICT (signature) DO NOTHING RETURNING " VORL_STAKE_COLUMNS};
// A stake transaction counts for the relay that first declared it: the
// primary key keeps one claim, also between control planes.
inline constexpr Statement kClaimStakeTx{
    "claim_stake_tx", "INSERT INTO stake_transactions (tx_signature, relay_id) VALUES ($1, $2) ON CONFLICT DO NOTHING"};
inline constexpr Statement kStakeTxRelay{"stake_tx_relay",
                                         "SELECT relay_id FROM stake_transactions WHERE tx_signature = $1"};
inline constexpr Statement kStakeBySignature{
    "stake_by_signature", "SELECT " VORL_STAKE_COLUMNS " FROM staking_declarations WHERE signature = $1"};
// The id breaks ties between declarations stored within one microsecond.
inline constexpr Statement kListStakes{
    "list_stakes", "SELECT " VORL_STAKE_COLUMNS " FROM staking_declarations ORDER BY created_at DESC, id DESC"};
// An epoch is stored with what it committed to: its count, its root and the
// roots of its runs of leaves ($11, hex), whose leaves follow in epoch_leaves.
inline constexpr Statement kSaveEpoch{
    "save_epoch",
    "INSERT INTO reward_epochs (epoch_id, started_at, ended_at, token_mint, reward_per_gib_raw, "
    "minimum_stake_raw, total_reward_raw, allocations, receipt_count, receipts_root, leaf_run_roots) "
    "VALUES ($1, to_timestamp($2), to_timestamp($3), $4, $5, $6, $7, $8, $9, $10, decode($11, 'hex')) "
    "RETURNING " VORL_EPOCH_COLUMNS};
inline constexpr Statement kListEpochs{
    "list_epochs", "SELECT " VORL_EPOCH_COLUMNS " FROM reward_epochs ORDER BY created_at DESC LIMIT $1"};

// What epoch $1 committed to: no row when there is no such epoch, nulls
// when it was stored before epochs committed to receipts.
inline constexpr Statement kEpochCommitment{
    "epoch_commitment",
    "SELECT receipt_count, receipts_root, encode(leaf_run_roots, 'hex') FROM reward_epochs WHERE epoch_id = $1"};
// Receipt $2 and its leaf's place, when epoch $1 counted it.
inline constexpr Statement kCountedReceipt{
    "counted_receipt", "SELECT " VORL_RECEIPT_COLUMNS
                       ", l.leaf_index FROM session_receipts JOIN epoch_leaves l USING (relay_id, session_id) "
                       "WHERE l.epoch_id = $1 AND session_id = $2"};
// The leaf hashes of epoch $1 from index $2 up to $3 (excluded).
inline constexpr Statement kLeafRun{"leaf_run",
                                    "SELECT encode(leaf_hash, 'hex') FROM epoch_leaves "
                                    "WHERE epoch_id = $1 AND leaf_index >= $2 AND leaf_index < $3 ORDER BY leaf_index"};
// A page of relay $2's leaves in epoch $1 after session id $3, byte-wise.
inline constexpr Statement kRelayLeaves{
    "relay_leaves",
    "SELECT session_id, leaf_index, encode(leaf_hash, 'hex') FROM epoch_leaves "
    "WHERE epoch_id = $1 AND relay_id = $2 AND session_id > $3 ORDER BY session_id LIMIT $4"};

// Counts for metrics in one round trip; `since` ($1) is a minute ago.
inline constexpr Statement kStoreStats{
    "store_stats",
    "SELECT (SELECT count(*) FROM relays), (SELECT count(*) FROM relays WHERE last_seen >= $1), "
    "count(*) FILTER (WHERE status = 'allocated'), count(*) FILTER (WHERE status = 'active'), "
    "count(*) FILTER (WHERE status = 'closed'), (SELECT count(*) FROM session_receipts), "
    "(SELECT count(*) FROM staking_declarations), (SELECT count(*) FROM reward_epochs) FROM sessions"};

// Group commit: many heartbeats or receipts in one statement each, their
// values as arrays ($n::text[], $n::bigint[]) in arrival order.
//
// The relay key, the relay of the session each receipt id names, and
// whether the receipt is stored, for every receipt of a batch; row n
// answers the nth receipt.
inline constexpr Statement kReceiptRelays{
    "receipt_relays",
    "SELECT x.n, r.public_key, (SELECT s.relay_id FROM sessions s WHERE s.id = x.sid OR s.id = x.base LIMIT 1), "
    "EXISTS (SELECT 1 FROM session_receipts sr WHERE sr.session_id = x.sid) "
    "FROM unnest($1::text[], $2::text[], $3::text[]) WITH ORDINALITY AS x(rid, sid, base, n) "
    "LEFT JOIN relays r ON r.id = x.rid ORDER BY x.n"};
// The receipts of a batch whose relay holds their key, whose session (if
// any) is their relay's and whose end no epoch holds, as kSaveReceipt would
// take each; returns those inserted ($11: each id's session base).
inline constexpr Statement kSaveReceipts{
    "save_receipts",
    "INSERT INTO session_receipts (session_id, relay_id, client_pub_key, target, started_at, ended_at, "
    "bytes_in, bytes_out, relay_pub_key, signature) "
    "SELECT x.sid, x.rid, x.cpk, x.tgt, to_timestamp(x.sa), to_timestamp(x.ea), x.bi, x.bo, x.rpk, x.sig "
    "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::bigint[], $6::bigint[], $7::bigint[], "
    "$8::bigint[], $9::text[], $10::text[], $11::text[]) AS x(sid, rid, cpk, tgt, sa, ea, bi, bo, rpk, sig, base) "
    "JOIN relays r ON r.id = x.rid AND r.public_key = x.rpk "
    "WHERE coalesce((SELECT s.relay_id FROM sessions s WHERE s.id = x.sid OR s.id = x.base LIMIT 1), x.rid) = x.rid "
    "AND " VORL_NO_EPOCH_HOLDS(
        "to_timestamp(x.ea)") " ON CONFLICT (session_id) DO NOTHING RETURNING session_id, relay_id"};
#undef VORL_NO_EPOCH_HOLDS
inline constexpr Statement kRelayKeys{"relay_keys", "SELECT id, public_key FROM relays WHERE id = ANY($1::text[])"};
// Locks the relays of a batch of heartbeats, in one order for every writer
// (so two never wait on each other), and reads their newest timestamps.
inline constexpr Statement kLockHeartbeats{
    "lock_heartbeats",
    "SELECT id, heartbeat_timestamp FROM relays WHERE id = ANY($1::text[]) ORDER BY id COLLATE \"C\" FOR UPDATE"};
// The newest heartbeat of each relay of a batch; the staleness rule was applied under the lock.
inline constexpr Statement kHeartbeats{
    "heartbeats",
    "UPDATE relays SET status = 'online', last_seen = $2, bytes_in = x.bi, bytes_out = x.bo, sessions = x.bs, "
    "updated_at = $2, heartbeat_timestamp = x.bt "
    "FROM unnest($1::text[], $3::bigint[], $4::bigint[], $5::bigint[], $6::bigint[]) AS x(bid, bi, bo, bs, bt) "
    "WHERE relays.id = x.bid RETURNING " VORL_RELAY_COLUMNS};

inline constexpr Statement kStatements[] = {
    kReceiptRelays,
    kSaveReceipts,
    kRelayKeys,
    kLockHeartbeats,
    kHeartbeats,
    kRegisterRelay,
    kRelayKey,
    kHeartbeat,
    kListRelays,
    kSaveReceipt,
    kListReceipts,
    kReceiptRelay,
    kStakeBySignature,
    kReceiptsBetween,
    kLockSessions,
    kLockEpochs,
    kLockEpochsShared,
    kEpochExists,
    kOverlappingEpoch,
    kReceiptStored,
    kSelectRelay,
    kAddressesInUse,
    kInsertSession,
    kListSessions,
    kActivateLookup,
    kActivate,
    kCloseLookup,
    kClose,
    kSaveStake,
    kClaimStakeTx,
    kStakeTxRelay,
    kListStakes,
    kSaveEpoch,
    kListEpochs,
    kStoreStats,
    kOpenSessionsOfClient,
    kExpireAllocations,
    kChangedSessions,
    kRelayChangedSessions,
    kSessionReceipts,
    kEpochCommitment,
    kCountedReceipt,
    kLeafRun,
    kRelayLeaves,
};

#undef VORL_RELAY_COLUMNS
#undef VORL_SESSION_COLUMNS
#undef VORL_RECEIPT_COLUMNS
#undef VORL_STAKE_COLUMNS
#undef VORL_EPOCH_COLUMNS

}  // namespace vorl::control::postgres
