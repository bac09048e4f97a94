-- The community's two tables in the hosted PostgreSQL database behind its PostgREST-style
-- interface (Supabase). The page's public key (role "anon") is in every copy of the page,
-- so it gets nothing. Each installation signs in anonymously once and then acts as role
-- "authenticated" with its own user id, auth.uid(), taken from the token's "sub" claim;
-- both roles and auth.uid() are the provider's. Rows are only read and added: no update,
-- no delete. id and created_at are the server's.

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

-- The provider grants every new table to both roles by default: take that back first.
revoke all on community_posts, community_messages from public, anon, authenticated;
grant select on community_posts, community_messages to authenticated;
grant insert (author_id, author_name, author_avatar, content, trade_signal, likes_count, comments_count)
  on community_posts to authenticated;
grant insert (sender_id, sender_name, receiver_id, text, read) on community_messages to authenticated;
