-- The community's two tables in the hosted PostgreSQL database behind its PostgREST-style
-- interface (Supabase). The page's public key (role "anon") is in every copy of the page,
-- so it gets nothing. Each installation signs in anonymously once and then acts as role
-- "authenticated" with its own user id, auth.uid(), taken from the token's "sub" claim;
-- both roles and auth.uid() are the provider's. Rows are only read and added: no update,
-- no delete. id and created_at are the server's.

create table if not exists community_posts (
  id bigint generated always as identity primary key,
  author_id text not null,
  author_name text not null,
  author_avatar text,
  content text not null,
  trade_signal jsonb,
  likes_count integer not null default 0,
  comments_count integer not null default 0,
  created_at timestamptz not null default now()
);

create table if not exists community_messages (
  id bigint generated always as identity primary key,
  sender_id text not null,
  sender_name text not null,
  receiver_id text not null,
  text text not null,
  read boolean not null default false,
  created_at timestamptz not null default now()
);

-- What a client may write, set anew on each run (earlier versions of this file created
-- some of these checks with the tables, under these names). "not valid" leaves rows from
-- before a check in place: the page keeps whatever it shows of them inside its card.
-- A text is blank when nothing is left after trimming as the page trims.
alter table community_posts
  drop constraint if exists community_posts_author_id_check,
  drop constraint if exists community_posts_author_name_check,
  drop constraint if exists community_posts_author_avatar_check,
  drop constraint if exists community_posts_content_check,
  drop constraint if exists community_posts_trade_signal_check,
  drop constraint if exists community_posts_likes_count_check,
  drop constraint if exists community_posts_comments_count_check;
alter table community_posts
  add constraint community_posts_author_id_check check (length(author_id) between 1 and 64) not valid,
  add constraint community_posts_author_name_check check (
    length(author_name) <= 64 and author_name ~ '[^\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]') not valid,
  add constraint community_posts_author_avatar_check check (octet_length(author_avatar) <= 16) not valid,
  add constraint community_posts_content_check check (
    length(content) <= 4000 and content ~ '[^\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]') not valid,
  add constraint community_posts_trade_signal_check check (
    trade_signal is null or (jsonb_typeof(trade_signal) = 'object' and octet_length(trade_signal::text) <= 1024)) not valid,
  add constraint community_posts_likes_count_check check (likes_count = 0) not valid,
  add constraint community_posts_comments_count_check check (comments_count = 0) not valid;

alter table community_messages
  drop constraint if exists community_messages_sender_id_check,
  drop constraint if exists community_messages_sender_name_check,
  drop constraint if exists community_messages_receiver_id_check,
  drop constraint if exists community_messages_text_check,
  drop constraint if exists community_messages_read_check;
alter table community_messages
  add constraint community_messages_sender_id_check check (length(sender_id) between 1 and 64) not valid,
  add constraint community_messages_sender_name_check check (length(sender_name) <= 64) not valid,
  add constraint community_messages_receiver_id_check check (length(receiver_id) between 1 and 64) not valid,
  add constraint community_messages_text_check check (
    length(text) <= 4000 and text ~ '[^\t\n\v\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]') not valid,
  add constraint community_messages_read_check check (read = false) not valid;

create index if not exists community_posts_created on community_posts (created_at desc);
create index if not exists community_messages_pair on community_messages (sender_id, receiver_id, created_at);
create index if not exists community_messages_receiver on community_messages (receiver_id, created_at);

alter table community_posts enable row level security;
alter table community_messages enable row level security;

-- Earlier versions of this file let "anon" read and add everything under these names.
drop policy if exists community_posts_read on community_posts;
drop policy if exists community_posts_add on community_posts;
drop policy if exists community_messages_read on community_messages;
drop policy if exists community_messages_add on community_messages;

-- "(select auth.uid())" is evaluated once per statement, not once per row.
create policy community_posts_read on community_posts for select to authenticated
  using (true);
create policy community_posts_add on community_posts for insert to authenticated
  with check (author_id = (select auth.uid())::text);
create policy community_messages_read on community_messages for select to authenticated
  using ((select auth.uid())::text in (sender_id, receiver_id));
create policy community_messages_add on community_messages for insert to authenticated
  with check (sender_id = (select auth.uid())::text);

-- The provider grants every new table and sequence to both roles by default: take that
-- back first. An identity column takes its next id without any grant on its sequence.
revoke all on community_posts, community_messages from public, anon, authenticated;
revoke all on sequence community_posts_id_seq, community_messages_id_seq from public, anon, authenticated;
grant select on community_posts, community_messages to authenticated;
grant insert (author_id, author_name, author_avatar, content, trade_signal, likes_count, comments_count)
  on community_posts to authenticated;
grant insert (sender_id, sender_name, receiver_id, text, read) on community_messages to authenticated;
