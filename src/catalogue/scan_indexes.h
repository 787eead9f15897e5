// Look-up structures that keep a scan near-linear in the number of files and
// the keyword fallback's name match off a full scan. They sit beside the
// schema scripts (which stay as they are) and are made when first needed;
// the application's start-up calls prepare_scan_indexes once after the
// migrations, so existing catalogues get them before the first search.
//
//   object                          what it finds without a table scan
//   ------------------------------  -------------------------------------------
//   asset_search_rowids (table)     the keyword-index rows of an asset:
//     fts_rowid INTEGER PRIMARY KEY   asset_search.asset_id is an UNINDEXED
//     asset_id TEXT NOT NULL          FTS5 column, so "DELETE ... WHERE
//     seen (the asset's last_seen_at) asset_id = ?" reads every row, and a
//   asset_search_rowids_asset       first scan of N files would cost O(N^2)
//     (index on asset_id)
//   asset_search_rowids_seen        the keyword-index rows newest first, as
//     (index on seen DESC, asset_id;  the keyword search orders tied hits,
//     rowid last)                     without a look-up per hit (keyword_search)
//   assets_content_lookup           the content look-up of a file not found by
//     (index on assets(partial_hash,  path: its signature, file name and
//     lower(file_name),               extension at once, so files that share
//     COALESCE(extension, '')))       a signature (one size, one second) do
//                                     not each read every asset of it; also
//                                     the assets of one signature (older
//                                     builds kept an index of the signature
//                                     alone, which prepare_scan_indexes drops)
//   asset_name_trigrams (FTS5,      the assets whose file name, and the
//     trigram, rowid = assets.rowid)  locations whose path, contain a given
//   location_path_trigrams (FTS5,     text of three or more characters
//     trigram, rowid = asset_locations (case folded): the candidates of the
//     .rowid), each with insert,      keyword fallback's LIKE (asset_listing.h)
//     update and delete triggers      instead of a test of every visible row
//   asset_name_trigram_instances,   the same for a text of one or two ASCII
//   location_path_trigram_instances   characters, through the trigrams that
//     (fts5vocab 'instance' views     start with it: each stored text ends in
//     of the two tables, no storage)  two U+0001 characters so that every
//                                     character starts a trigram
//   assets_seen_order (index on     the listing order of the fallback, walked
//     assets(last_seen_at DESC, id))  until a page is full
//
// The trigram tables are kept in step by triggers on `assets` and
// `asset_locations`, so every writer (scan, relocation, purge, reset) keeps
// them current inside its own transaction without knowing of them. They
// only narrow the candidates: the listing still applies the exact LIKE test,
// so a stale entry costs a candidate, never a wrong row. A VACUUM may
// renumber the base tables' rowids; rebuild_name_trigrams then re-lists them
// (nothing in the application vacuums). Tables made before the padding are
// re-listed by the next prepare_scan_indexes.
//
// Invariants of asset_search_rowids (the keyword-index map):
//   1. Every keyword-index row written by refresh_search_row is listed, with
//      its asset id and its asset's last_seen_at, in the same transaction as
//      the row itself. No other writer of the application adds keyword rows;
//      the factory reset empties the map with the index.
//   2. `seen` follows the asset: triggers on assets (insert; update of id or
//      last_seen_at) copy last_seen_at to every entry naming the asset, in
//      the writer's own transaction. An entry whose asset is gone keeps its
//      old `seen`; it joins no asset, so no order depends on it.
//   3. Rows written before the map existed (the schema's back-fill), and a
//      map made by an older build (no `seen`), are listed again from one pass
//      over asset_search when prepare_scan_indexes makes the map, together
//      with its triggers and, last, its seen index, in one savepoint.
//   4. Should a row be written past the map anyway (an older build, a tool),
//      the map is not used for ordering: search_rowids_in_step compares its
//      last entry with the index's last row, where FTS5 puts every new row.
//      That guard is cheap, not a proof; exactness rests on 1-3. Deletes stay
//      safe with stale entries: they go by rowid AND asset id, and a new
//      row's entry replaces whatever entry held its rowid.
//
// Thread rule: runs on the caller's connection, inside or outside its
// transaction.
#pragma once

#include "catalogue/connection.h"
#include "core/result.h"

namespace qv::catalogue {

// Makes the objects above when they are missing (listing every existing
// keyword-index row when the map or any of its objects is new, and every file name and
// path when the trigram tables are new: one pass over assets and locations,
// a few seconds at a million assets), and drops an index older builds made
// that nothing needs any more. Cheap when they exist: a few catalogue
// queries. The one call start-up needs for an existing catalogue. Returns
// SQLite's text on failure.
Status prepare_scan_indexes(Connection& conn);

// True when both trigram tables, their instance views and all six triggers
// exist, the inserting triggers with the padding.
Result<bool> has_name_trigrams(Connection& conn);

// Makes the trigram tables and their instance views when missing, makes the
// triggers again and re-lists every file name and path in them, in one
// savepoint. For first use and repair.
Status rebuild_name_trigrams(Connection& conn);

// Re-lists every keyword-index row in asset_search_rowids with its asset's
// last_seen_at and drops entries whose row is gone (rows without an asset id
// get no entry). One pass over asset_search; for start-up and repair.
// Requires: the map has `seen` (prepare_scan_indexes made it).
Status resync_search_rowids(Connection& conn);

// True when the keyword-index map can order keyword hits: its seen index
// exists (so the table has `seen` and its triggers) and its last entry is
// the index's last row with the same asset id. False otherwise, or with
// SQLite's text when the catalogue cannot be read.
Result<bool> search_rowids_in_step(Connection& conn);

}  // namespace qv::catalogue
