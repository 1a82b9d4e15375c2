table author_profiles
CREATE TABLE author_profiles (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    name_key TEXT NOT NULL,
    identity_tier TEXT NOT NULL,
    orcid TEXT,
    openalex_id TEXT,
    family_name TEXT,
    given_names TEXT,
    aliases_json TEXT NOT NULL DEFAULT '[]',
    affiliations_json TEXT,
    homepage TEXT,
    works_count INTEGER,
    cited_by_count INTEGER,
    last_known_year INTEGER,
    openalex_json TEXT,
    created_at INTEGER,
    updated_at INTEGER
);

table authors
CREATE TABLE authors (
    paper_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    author_id TEXT,
    source TEXT NOT NULL DEFAULT 'arxiv',
    PRIMARY KEY (paper_id, position)
);

table categories
CREATE TABLE categories (
    paper_id TEXT NOT NULL,
    category TEXT NOT NULL,
    PRIMARY KEY (paper_id, category)
);

table connections
CREATE TABLE connections (
    src_paper_id TEXT NOT NULL,
    dst_canon TEXT NOT NULL,
    dst_paper_id TEXT,
    source TEXT NOT NULL DEFAULT 'refs',
    dst_kind TEXT NOT NULL,
    dst_label TEXT,
    dst_year INTEGER,
    PRIMARY KEY (src_paper_id, dst_canon, source)
);

table fulltext
CREATE TABLE fulltext (
    paper_id TEXT PRIMARY KEY,
    text TEXT,
    extracted_at INTEGER
);

index idx_author_profiles_display_name
CREATE INDEX idx_author_profiles_display_name ON author_profiles(display_name);

index idx_author_profiles_name_key
CREATE INDEX idx_author_profiles_name_key ON author_profiles(name_key);

index idx_author_profiles_tier_name_key
CREATE INDEX idx_author_profiles_tier_name_key
    ON author_profiles(identity_tier, name_key, created_at);

index idx_authors_author_id
CREATE INDEX idx_authors_author_id ON authors(author_id);

index idx_authors_author_paper
CREATE INDEX idx_authors_author_paper ON authors(author_id, paper_id);

index idx_authors_name
CREATE INDEX idx_authors_name ON authors(name);

index idx_connections_dst_canon
CREATE INDEX idx_connections_dst_canon ON connections(dst_canon);

index idx_connections_dst_paper_id
CREATE INDEX idx_connections_dst_paper_id ON connections(dst_paper_id);

index idx_papers_arxiv_id
CREATE INDEX idx_papers_arxiv_id ON papers(arxiv_id);

index idx_papers_doi
CREATE INDEX idx_papers_doi ON papers(doi);

index idx_papers_doi_nocase
CREATE INDEX idx_papers_doi_nocase ON papers(doi COLLATE NOCASE);

index idx_papers_id_year
CREATE INDEX idx_papers_id_year ON papers(id, year);

index idx_papers_list_order
CREATE INDEX idx_papers_list_order ON papers(COALESCE(imported_at, 0) DESC, id);

index idx_papers_main_attachment_kind
CREATE INDEX idx_papers_main_attachment_kind ON papers(main_attachment_kind);

index idx_papers_openreview_id
CREATE INDEX idx_papers_openreview_id ON papers(openreview_id);

index idx_papers_published
CREATE INDEX idx_papers_published ON papers(published);

index idx_papers_title_scan
CREATE INDEX idx_papers_title_scan ON papers(title, id, folder_path, year, imported_at);

index idx_papers_year
CREATE INDEX idx_papers_year ON papers(year);

index idx_tags_tag
CREATE INDEX idx_tags_tag ON tags(tag);

table links
CREATE TABLE links (
    paper_id TEXT NOT NULL,
    link TEXT NOT NULL,
    PRIMARY KEY (paper_id, link)
);

table papers
CREATE TABLE papers (
    id TEXT PRIMARY KEY,
    folder_path TEXT NOT NULL,
    pdf_path TEXT,
    arxiv_id TEXT,
    openreview_id TEXT,
    doi TEXT,
    title TEXT,
    year INTEGER,
    published TEXT,
    primary_category TEXT,
    venue TEXT,
    venue_id TEXT,
    abstract TEXT,
    imported_at INTEGER,
    updated_at INTEGER
, main_attachment_kind TEXT, added_at INTEGER);

table papers_fts
CREATE VIRTUAL TABLE papers_fts USING fts5(
    id UNINDEXED, title, abstract, fulltext, authors, tokenize = 'porter unicode61'
);

table papers_fts_rowids
CREATE TABLE papers_fts_rowids (
    fts_rowid INTEGER PRIMARY KEY,
    paper_id TEXT NOT NULL UNIQUE
);

table schema_meta
CREATE TABLE schema_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

table schema_migrations
CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);

table tags
CREATE TABLE tags (
    paper_id TEXT NOT NULL,
    tag TEXT NOT NULL,
    PRIMARY KEY (paper_id, tag)
);

index uniq_author_profiles_openalex_id
CREATE UNIQUE INDEX uniq_author_profiles_openalex_id ON author_profiles(openalex_id)
    WHERE openalex_id IS NOT NULL;

index uniq_author_profiles_orcid
CREATE UNIQUE INDEX uniq_author_profiles_orcid ON author_profiles(orcid) WHERE orcid IS NOT NULL;

