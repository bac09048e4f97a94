-- The community's two tables in the hosted PostgreSQL database behind its PostgREST-style
-- interface. The page holds only the public key (role "anon"), which anyone can read out
-- of the page, so that role may read and add rows and nothing else: no update, no delete.

do $$ begin
  if not exists (select 1 from pg_roles where rolname = 'anon') then
    create role anon nologin;
  end if;
end $$;

create table if not exists community_posts (
  id bigint generated always as identity primary key,
  author_id text not null check (length(author_id) between 1 and 64),
  author_name text not null check (length(author_name) <= 64),
  author_avatar text check (length(author_avatar) <= 16),
  content text not null check (length(content) between 1 and 4000),
  trade_signal jsonb check (trade_signal is null or jsonb_typeof(trade_signal) = 'object'),
  likes_count integer not null default 0 check (likes_count = 0),
  comments_count integer not null default 0 check (comments_count = 0),
  created_at timestamptz not null default now()
);

create table if not exists community_messages (
  id bigint generated always as identity primary key,
  sender_id text not null check (length(sender_id) between 1 and 64),
  sender_name text not null check (length(sender_name) <= 64),
  receiver_id text not null check (length(receiver_id) between 1 and 64),
  text text not null check (length(text) between 1 and 4000),
  read boolean not null default false check (read = false),
  created_at timestamptz not null default now()
);

create index if not exists community_posts_created on community_posts (created_at desc);
create index if not exists community_messages_pair on community_messages (sender_id, receiver_id, created_at);

-- Row-level security: reading and inserting only. created_at and id are the server's.
alter table community_posts enable row level security;
alter table community_messages enable row level security;

drop policy if exists community_posts_read on community_posts;
drop policy if exists community_posts_add on community_posts;
drop policy if exists community_messages_read on community_messages;
drop policy if exists community_messages_add on community_messages;
create policy community_posts_read on community_posts for select to anon using (true);
create policy community_posts_add on community_posts for insert to anon with check (true);
create policy community_messages_read on community_messages for select to anon using (true);
create policy community_messages_add on community_messages for insert to anon with check (true);

revoke all on community_posts, community_messages from anon;
grant select on community_posts, community_messages to anon;
grant insert (author_id, author_name, author_avatar, content, trade_signal, likes_count, comments_count)
  on community_posts to anon;
grant insert (sender_id, sender_name, receiver_id, text, read) on community_messages to anon;
